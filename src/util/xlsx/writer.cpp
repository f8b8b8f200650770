#include "util/xlsx/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "util/xlsx/xlsx.h"

namespace kavet::xlsx {
namespace {

Error libraryError(lxw_error err) { return Errorf("%s", lxw_strerror(err)); }

Status check(lxw_error err) {
  if (err != LXW_NO_ERROR) return libraryError(err);
  return Ok();
}

// The library reads 0 as "no colour".
lxw_color_t color(uint32_t rgb) { return rgb == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : rgb; }

bool isValidText(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      if (*p++ == '\0') return false;
      continue;
    }
    auto [r, n] = utf8::DecodeRune(p, end);
    if (r < 0 || r == 0xFFFE || r == 0xFFFF) return false;
    p += n;
  }
  return true;
}

}  // namespace

std::string ValidText(std::string s) {
  if (isValidText(s)) return s;
  std::string out = utf8::ReplaceRunes(s, [](int32_t r) { return r == 0xFFFE || r == 0xFFFF; });
  // The library takes C strings: a NUL would end the text there.
  if (out.find('\0') == std::string::npos) return out;
  std::string mended;
  mended.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '\0') {
      utf8::AppendUtf8(mended, 0xFFFD);
    } else {
      mended += c;
    }
  }
  return mended;
}

Result<std::string> JoinCellName(std::string_view column, int64_t row) {
  int64_t col = 0;
  bool ok = !column.empty() && column.size() <= 3;
  for (char c : column) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') {
      ok = false;
      break;
    }
    col = col * 26 + (c - 'A' + 1);
  }
  if (!ok || col > kMaxColumns) return Errorf("invalid column name %q", column);
  if (row < 1 || row > kMaxRows) return Errorf("invalid row number %d", row);
  return Sprintf("%s%d", column, row);
}

Result<CellRef> ParseCellName(std::string_view cell) {
  size_t i = 0;
  int64_t col = 0;
  for (; i < cell.size() && i < 4; ++i) {
    char c = cell[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + (c - 'A' + 1);
  }
  int64_t row = 0;
  size_t digits = 0;
  for (size_t j = i; j < cell.size(); ++j, ++digits) {
    if (cell[j] < '0' || cell[j] > '9' || digits >= 8) return Errorf("invalid cell name %q", cell);
    row = row * 10 + (cell[j] - '0');
  }
  if (i == 0 || digits == 0 || col > kMaxColumns || row < 1 || row > kMaxRows) {
    return Errorf("invalid cell name %q", cell);
  }
  return CellRef{col - 1, row};
}

// SheetWriter

Status SheetWriter::claimRow(int64_t row) {
  if (flushed_) return Errorf("row writer of sheet %q is finished", name_);
  if (row < current_) return Errorf("row %d written after row %d on sheet %q", row, current_, name_);
  if (wb_.opts_.beforeWrite) {
    if (Status st = wb_.opts_.beforeWrite(name_, row); !st) return st;
  }
  current_ = row;
  return Ok();
}

Status SheetWriter::SetColumnWidth(int64_t firstColumn, int64_t lastColumn, double width) {
  if (firstColumn < 0 || lastColumn < firstColumn || lastColumn >= kMaxColumns) {
    return Errorf("invalid column range %d to %d", firstColumn, lastColumn);
  }
  return check(worksheet_set_column(ws_, static_cast<lxw_col_t>(firstColumn),
                                    static_cast<lxw_col_t>(lastColumn), width, nullptr));
}

Status SheetWriter::HideGridlines() {
  if (flushed_) return Errorf("row writer of sheet %q is finished", name_);
  worksheet_gridlines(ws_, LXW_HIDE_ALL_GRIDLINES);
  return Ok();
}

Status SheetWriter::FreezeHeaderRow() {
  if (flushed_) return Errorf("row writer of sheet %q is finished", name_);
  worksheet_freeze_panes(ws_, 1, 0);
  return Ok();
}

Status SheetWriter::AutofilterHeader(int64_t lastColumn) {
  if (lastColumn < 0 || lastColumn >= kMaxColumns) {
    return Errorf("invalid column range %d to %d", int64_t(0), lastColumn);
  }
  autofilterLastColumn_ = lastColumn;
  return Ok();
}

Status SheetWriter::Merge(std::string_view fromCell, std::string_view toCell) {
  Result<CellRef> from = ParseCellName(fromCell);
  if (!from) return from.error();
  Result<CellRef> to = ParseCellName(toCell);
  if (!to) return to.error();
  const int64_t first = std::min(from->row, to->row);
  if (Status st = claimRow(first); !st) return st;
  // Without a style the library writes only the range's first cell.
  return check(worksheet_merge_range(
      ws_, static_cast<lxw_row_t>(first - 1),
      static_cast<lxw_col_t>(std::min(from->column, to->column)),
      static_cast<lxw_row_t>(std::max(from->row, to->row) - 1),
      static_cast<lxw_col_t>(std::max(from->column, to->column)), "", nullptr));
}

Status SheetWriter::WriteRow(std::string_view firstCell, std::span<const Cell> cells,
                       const RowOptions* opts) {
  Result<CellRef> at = ParseCellName(firstCell);
  if (!at) return at.error();
  if (at->column + static_cast<int64_t>(cells.size()) > kMaxColumns) {
    return Errorf("row %d of sheet %q has more than %d columns", at->row, name_, kMaxColumns);
  }
  if (Status st = claimRow(at->row); !st) return st;
  const auto row = static_cast<lxw_row_t>(at->row - 1);
  if (opts != nullptr && (opts->height || opts->style != kNoStyle)) {
    if (Status st = check(worksheet_set_row(ws_, row, opts->height.value_or(LXW_DEF_ROW_HEIGHT),
                                            wb_.format(opts->style)));
        !st) {
      return st;
    }
  }
  auto col = static_cast<lxw_col_t>(at->column);
  std::string scratch, scratch2;
  // The text itself when it is valid, else its mended copy in `buf`.
  const auto valid = [](const std::string& s, std::string& buf) -> const char* {
    if (isValidText(s)) return s.c_str();
    buf = ValidText(s);
    return buf.c_str();
  };
  for (const Cell& c : cells) {
    lxw_format* f = wb_.format(c.style);
    lxw_error err = LXW_NO_ERROR;
    switch (c.kind) {
      case Cell::Kind::kBlank:
        err = worksheet_write_blank(ws_, row, col, f);
        break;
      case Cell::Kind::kText:
        // An empty text is a blank to the library: with a style it keeps the style.
        err = worksheet_write_string(ws_, row, col, valid(c.text, scratch), f);
        break;
      case Cell::Kind::kNumber:
        err = worksheet_write_number(ws_, row, col, c.number, f);
        break;
      case Cell::Kind::kFormula:
        err = worksheet_write_formula_str(ws_, row, col, valid(c.text, scratch), f,
                                          valid(c.result, scratch2));
        break;
    }
    if (err != LXW_NO_ERROR) return libraryError(err);
    ++col;
  }
  return Ok();
}

Status SheetWriter::Flush() {
  flushed_ = true;
  return Ok();
}

// WorkbookWriter

Result<std::unique_ptr<WorkbookWriter>> WorkbookWriter::New(Options opts) {
  std::unique_ptr<WorkbookWriter> wb(new WorkbookWriter());
  wb->opts_ = std::move(opts);
  wb->tmpdir_ = wb->opts_.tmpdir;
  if (wb->tmpdir_.empty()) {
    const char* env = std::getenv("TMPDIR");
    wb->tmpdir_ = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  std::string templ = wb->tmpdir_ + "/kavet-xlsx-XXXXXX";
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    return Errorf("creating the workbook file in %s: %s", wb->tmpdir_, std::strerror(errno));
  }
  wb->fd_ = fd;
  wb->path_ = std::move(templ);
  if (fchmod(fd, 0600) != 0) {
    return Errorf("creating the workbook file in %s: %s", wb->tmpdir_, std::strerror(errno));
  }
  lxw_workbook_options lo{};
  lo.constant_memory = LXW_TRUE;
  lo.tmpdir = wb->tmpdir_.data();
  lo.use_zip64 = LXW_TRUE;
  wb->wb_ = workbook_new_opt(wb->path_.c_str(), &lo);
  if (wb->wb_ == nullptr) return Errorf("%s", lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
  return wb;
}

WorkbookWriter::~WorkbookWriter() {
  if (wb_ != nullptr) (void)closeLibrary();
  removePackage();
}

Status WorkbookWriter::closeLibrary() {
  lxw_workbook* wb = wb_;
  wb_ = nullptr;
  return check(workbook_close(wb));
}

void WorkbookWriter::removePackage() {
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

lxw_format* WorkbookWriter::format(StyleID id) const {
  if (id < 0 || static_cast<size_t>(id) >= formats_.size()) return nullptr;
  return formats_[static_cast<size_t>(id)];
}

Result<StyleID> WorkbookWriter::AddStyle(const Style& s) {
  if (wb_ == nullptr) return Errorf("workbook is finished");
  lxw_format* f = workbook_add_format(wb_);
  if (f == nullptr) return libraryError(LXW_ERROR_MEMORY_MALLOC_FAILED);
  if (s.bold) format_set_bold(f);
  if (s.fontSize > 0) format_set_font_size(f, s.fontSize);
  if (s.underline) format_set_underline(f, LXW_UNDERLINE_SINGLE);
  if (s.fontColor) format_set_font_color(f, color(*s.fontColor));
  if (s.borderTop) {
    format_set_top(f, LXW_BORDER_THIN);
    format_set_top_color(f, color(s.borderColor));
  }
  if (s.borderBottom) {
    format_set_bottom(f, LXW_BORDER_THIN);
    format_set_bottom_color(f, color(s.borderColor));
  }
  if (s.borderLeft) {
    format_set_left(f, LXW_BORDER_THIN);
    format_set_left_color(f, color(s.borderColor));
  }
  if (s.borderRight) {
    format_set_right(f, LXW_BORDER_THIN);
    format_set_right_color(f, color(s.borderColor));
  }
  if (s.wrapCentered) {
    format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    format_set_text_wrap(f);
  }
  formats_.push_back(f);
  return static_cast<StyleID>(formats_.size() - 1);
}

Result<SheetWriter*> WorkbookWriter::AddSheet(std::string_view name) {
  if (wb_ == nullptr) return Errorf("workbook is finished");
  const std::string valid = ValidText(std::string(name));
  if (lxw_error err = workbook_validate_sheet_name(wb_, valid.c_str()); err != LXW_NO_ERROR) {
    return libraryError(err);
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb_, valid.c_str());
  if (ws == nullptr) return Errorf("could not add sheet %q", valid);
  sheets_.push_back(std::unique_ptr<SheetWriter>(new SheetWriter(*this, ws, valid, ws->index)));
  return sheets_.back().get();
}

std::vector<std::string> WorkbookWriter::SheetNames() const {
  std::vector<std::string> out;
  out.reserve(sheets_.size());
  for (const auto& s : sheets_) out.push_back(s->Name());
  return out;
}

Status WorkbookWriter::Finish(const std::function<Status(std::string_view)>& sink) {
  if (wb_ == nullptr) return Errorf("workbook is finished");
  // The filters reach the rows written by now.
  for (const auto& s : sheets_) {
    if (s->autofilterLastColumn_ < 0) continue;
    const lxw_error err = worksheet_autofilter(
        s->ws_, 0, 0, static_cast<lxw_row_t>(std::max<int64_t>(s->current_, 1) - 1),
        static_cast<lxw_col_t>(s->autofilterLastColumn_));
    if (err != LXW_NO_ERROR) {
      (void)closeLibrary();
      return libraryError(err);
    }
  }
  Status st = closeLibrary();
  if (st && ::lseek(fd_, 0, SEEK_SET) < 0) {
    st = Errorf("reading the workbook file: %s", std::strerror(errno));
  }
  std::string buf(1 << 16, '\0');
  while (st) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Errorf("reading the workbook file: %s", std::strerror(errno));
      break;
    }
    if (n == 0) break;
    st = sink(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  removePackage();
  return st;
}

}  // namespace kavet::xlsx
