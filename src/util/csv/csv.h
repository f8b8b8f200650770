// A reader of comma-separated records (RFC 4180 quoting) over text held in memory, record by
// record, as the upload handlers read their files: every record must have the first record's
// number of fields, blank lines are skipped, a CRLF ends a line like an LF. Input that is not
// UTF-8, a stray quote or a record of another length is an error whose text names the line
// only, never the input's bytes. A Reader borrows the text; one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavet::csv {

using Record = std::vector<std::string>;

class Reader {
 public:
  explicit Reader(std::string_view text);

  // The next record, or none at the end of the text. After an error every call fails again.
  Result<std::optional<Record>> Read();

 private:
  Result<Record> readRecord();

  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 0;        // the line the next record starts on, counted from 1
  long fields_ = -1;       // the field count of every record; -1 until the first one
  bool checked_ = false;   // the UTF-8 check has run
  Error err_;
};

// Every record of the text, or the first error.
Result<std::vector<Record>> ReadAll(std::string_view text);

}  // namespace kavet::csv
