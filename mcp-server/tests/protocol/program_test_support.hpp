// Runs the built vossik-mcp as a child process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vossik::mcp_server::testing {

inline std::filesystem::path mcp_binary() { return std::filesystem::path(VOSSIK_BINARY_DIR) / "bin" / "vossik-mcp"; }

// Returns empty text when the file cannot be opened, which callers rely on when they poll a file
// that may not exist yet.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A final line end adds no empty element: "a\nb\n" and "a\nb" both give two lines, and empty text
// gives none.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Plain data without a destructor: the caller closes the descriptors and reaps the process with
// wait_child. A descriptor of -1 means that stream is a file.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, when piped
  int stdout_fd = -1;  // read end, when piped
};

// Starts the server. `stdin_file` given: standard input is that regular
// file; otherwise a pipe. Standard output is a pipe when `pipe_stdout`, else
// `stdout_file`. Standard error goes to `stderr_file`.
inline Child spawn_mcp(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::filesystem::path& cwd, const std::filesystem::path* stdin_file,
                       const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file,
                       bool pipe_stdout = false) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (!stdin_file && ::pipe(in_pipe) != 0) std::abort();
  if (pipe_stdout && ::pipe(out_pipe) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdin_file) {
      int fd = ::open(stdin_file->c_str(), O_RDONLY);
      ::dup2(fd, 0);
    } else {
      ::dup2(in_pipe[0], 0);
    }
    if (pipe_stdout) {
      ::dup2(out_pipe[1], 1);
    } else {
      ::dup2(::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    }
    ::dup2(::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    // Drops the inherited pipe ends. If the child kept the write end of its own input it would
    // never see end of file, and with the read end of its output it would never get EPIPE.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // Comes after the opens, so relative file names still refer to the test's directory. Status
    // 127 marks a child that never became the server.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> argv;
    std::string bin = mcp_binary().string();
    argv.push_back(bin.data());
    // execve takes pointers to mutable characters, so the strings are copied first. The vector
    // must not change once pointers into it are taken.
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> e = env;
    std::vector<char*> envp;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  Child child;
  child.pid = pid;
  // The parent gives up the child's ends. Holding the write end of the output pipe would keep
  // reads from ever reporting end of file.
  if (!stdin_file) {
    ::close(in_pipe[0]);
    child.stdin_fd = in_pipe[1];
  }
  if (pipe_stdout) {
    ::close(out_pipe[1]);
    child.stdout_fd = out_pipe[0];
  }
  return child;
}

// Exit status, or 128 + signal.
inline int wait_child(pid_t pid) {
  int status = 0;
  // A signal arriving in the test process can interrupt the wait; that is no result, so it is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads one line from a blocking descriptor.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  // Reads byte by byte so that nothing after the line end is consumed and lost to a later reader.
  // End of file returns what has arrived so far, possibly nothing.
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

}  // namespace vossik::mcp_server::testing
