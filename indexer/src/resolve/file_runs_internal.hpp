// Rows of a scan aggregated by key, file by file: the key of a row starts
// with its `file_id`.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

namespace vossik::indexer::resolve {

// Rows of a scan in rowid order meet a file's rows together (one batch wrote
// them): each file's rows are sorted and merged when the next file starts,
// which keeps the sorting small. A file met again later only costs one more
// sort and merge of the whole result at the end; the result never depends
// on the order of the scan. `merge(into, from)` adds a row of an equal key
// and returns false when the two cannot merge.
template <class Row, class Less, class Merge>
class FileRuns {
 public:
  FileRuns(Less less, Merge merge) : less_(less), merge_(merge) {}

  void add(Row row) {
    if (!run_.empty() && run_.front().file_id != row.file_id) flush();
    run_.push_back(std::move(row));
  }

  // False when two rows of one key could not merge.
  bool finish(std::vector<Row>& out) {
    flush();
    if (!ascending_) {
      std::stable_sort(out_.begin(), out_.end(), less_);
      std::vector<Row> merged;
      merged.reserve(out_.size());
      for (Row& r : out_) append(merged, std::move(r));
      out_ = std::move(merged);
    }
    out = std::move(out_);
    return ok_;
  }

 private:
  void append(std::vector<Row>& into, Row&& r) {
    if (!into.empty() && !less_(into.back(), r) && !less_(r, into.back())) {
      ok_ = merge_(into.back(), r) && ok_;
      return;
    }
    into.push_back(std::move(r));
  }

  void flush() {
    if (run_.empty()) return;
    if (!out_.empty() && run_.front().file_id <= out_.back().file_id) ascending_ = false;
    std::sort(run_.begin(), run_.end(), less_);
    for (Row& r : run_) append(out_, std::move(r));
    run_.clear();
  }

  Less less_;
  Merge merge_;
  std::vector<Row> run_;
  std::vector<Row> out_;
  bool ascending_ = true;
  bool ok_ = true;
};

template <class Row, class Less, class Merge>
FileRuns<Row, Less, Merge> file_runs(Less less, Merge merge) {
  return FileRuns<Row, Less, Merge>(less, merge);
}

}  // namespace vossik::indexer::resolve
