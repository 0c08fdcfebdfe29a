// How many arguments a C# call passes and how many a method declaration
// takes, read from the texts the index keeps (the file's text after the
// call's name, the declaration's signature): what chooses among a class's
// overloads of one name.
#pragma once

#include <optional>
#include <string_view>

namespace vossik::indexer::resolve {

// The argument counts a declaration admits: at least `required`, at most
// `most` (none: a `params` array or `__arglist` takes any number more).
struct ParameterRange {
  int required = 0;
  std::optional<int> most;
  // An explicit interface implementation (`void IHandler.Load(...)`), which
  // no call on the class or through `base` reaches.
  bool explicit_implementation = false;
  bool admits(int arguments) const { return arguments >= required && (!most || arguments <= *most); }
};

// The parameters of the C# method `name` whose declaration's head is
// `signature` (`public void Write(string format, params object[] args)`):
// optional ones (`int n = 0`, `[Optional]`) lower `required`; an extension
// method's `this` parameter counts as a parameter (a call inside the class
// passes it). Nothing when the head holds no parameter list of that name
// or one this reading cannot split.
std::optional<ParameterRange> csharp_parameter_range(std::string_view signature, std::string_view name);

// The number of arguments of the C# call whose name ends where `after`
// begins (`<T>(a, b)` or `(a, f(b, c))`, over several lines): nothing when
// no argument list follows or it does not close within the text.
std::optional<int> csharp_argument_count(std::string_view after);

}  // namespace vossik::indexer::resolve
