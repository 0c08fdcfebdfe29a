// Rows of a scan aggregated by key, file by file, and handed on in batches:
// the key of a row starts with its `file_id`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace vossik::indexer::resolve {

// Rows of a scan in rowid order meet a file's rows together (one batch wrote
// them): each file's rows are sorted and merged when the next file starts,
// and handed to `sink` once `batch` rows are ready, so that only one file's
// rows and one batch are held, whatever the size of the project. A file met
// again later (rows written after those of other files) comes again in a
// later batch: the sink merges what it receives with what it was given
// before, as the table it writes does with its conflict clause.
// `merge(into, from)` adds a row of an equal key and returns false when the
// two cannot merge.
template <class Row, class Less, class Merge, class Sink>
class FileRunStream {
 public:
  FileRunStream(Less less, Merge merge, Sink sink, std::size_t batch)
      : less_(less), merge_(merge), sink_(sink), batch_(batch) {}

  void add(Row row) {
    if (!run_.empty() && run_.front().file_id != row.file_id) end_file();
    run_.push_back(std::move(row));
  }

  // Hands on the last rows; false when two rows of one key could not merge.
  bool finish() {
    end_file();
    hand_on();
    return ok_;
  }

 private:
  void end_file() {
    if (run_.empty()) return;
    std::sort(run_.begin(), run_.end(), less_);
    const std::size_t first = ready_.size();
    for (Row& r : run_) {
      if (ready_.size() > first && !less_(ready_.back(), r) && !less_(r, ready_.back())) {
        ok_ = merge_(ready_.back(), r) && ok_;
        continue;
      }
      ready_.push_back(std::move(r));
    }
    run_.clear();
    if (ready_.size() >= batch_) hand_on();
  }

  void hand_on() {
    if (ready_.empty()) return;
    sink_(ready_);
    ready_.clear();
  }

  Less less_;
  Merge merge_;
  Sink sink_;
  std::size_t batch_;
  std::vector<Row> run_;
  std::vector<Row> ready_;
  bool ok_ = true;
};

template <class Row, class Less, class Merge, class Sink>
FileRunStream<Row, Less, Merge, Sink> file_run_stream(Less less, Merge merge, Sink sink, std::size_t batch) {
  return FileRunStream<Row, Less, Merge, Sink>(less, merge, sink, batch);
}

}  // namespace vossik::indexer::resolve
