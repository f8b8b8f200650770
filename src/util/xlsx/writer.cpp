/*
 * Builds an XLSX workbook without holding whole sheets in memory and streams it to a caller's sink
 * as a zip package. WorkbookWriter::New opens a private scratch file and starts a Compressor
 * thread; each SheetWriter from AddSheet turns rows into worksheet XML and, once its buffer
 * reaches kHandSize, hands the text over, and the compressor deflates each sheet as one stream
 * into the scratch file. Finish closes every sheet's XML, builds the small parts in memory, waits
 * for the compressor, then sends each part's local header and data and the central directory to
 * the sink. On a sheet, setup calls must precede the first row, rows may not go backwards, and
 * rows are refused after Flush or Finish.
 */
#include "util/xlsx/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/utf8.h"
#include "util/xlsx/xlsx.h"

namespace kavet::xlsx {
namespace {

// The refusals keep libxlsxwriter's texts, which callers and logs have always shown.
Error libraryError(lxw_error err) { return Errorf("%s", lxw_strerror(err)); }

// True only when the text has no NUL, no sequence that DecodeRune returns as a negative rune, and
// neither U+FFFE nor U+FFFF; WriteRow uses it to skip the copy ValidText would make.
bool isValidText(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Eight bytes at a time while they are ASCII without a NUL, as most texts are.
    uint64_t w;
    while (end - p >= 8) {
      std::memcpy(&w, p, 8);
      // A flagged word only stops the fast loop; the byte-by-byte checks below then decide the
      // result for its bytes.
      const bool highOrZero = ((w & 0x8080808080808080ULL) | ((w - 0x0101010101010101ULL) & ~w & 0x8080808080808080ULL)) != 0;
      if (highOrZero) break;
      p += 8;
    }
    if (p == end) break;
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

// Returns s unchanged when it is already valid. Otherwise utf8::ReplaceRunes replaces U+FFFE and
// U+FFFF, then each NUL byte becomes U+FFFD, so "a", NUL, "b" comes back as "a", U+FFFD, "b".
std::string ValidText(std::string s) {
  if (isValidText(s)) return s;
  std::string out = utf8::ReplaceRunes(s, [](int32_t r) { return r == 0xFFFE || r == 0xFFFF; });
  // The library takes C strings: a NUL would end the text there.
  if (out.find('\0') == std::string::npos) return out;
  std::string mended;
  // Each NUL grows by two bytes, since U+FFFD takes three in UTF-8; the reserve covers only a few.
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

// Reads one to three letters, in either case, as a bijective base-26 number, so "AB" is 1 × 26 + 2
// = 28, which must not pass kMaxColumns; the row must lie in 1..kMaxRows. The letters are returned
// as given, so ("ab", 5) yields "ab5".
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

// Letters first (at most four are read), then one to eight digits and nothing else. The column
// comes back 0-based and the row 1-based: "B12" gives column 2 - 1 = 1 and row 12. "12", "B",
// "B1x" and a nine-digit row all fail, and the eight-digit cap keeps row from overflowing.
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

namespace {

// A sheet's XML is handed to the compressor in pieces of about this size.
constexpr size_t kHandSize = 256 << 10;
// Pieces waiting for the compressor; the writer waits beyond that, so memory stays bounded.
constexpr size_t kQueueDepth = 8;
// Over report sheets level 4 takes about half the CPU of zlib's default (6) for about 7 % more
// bytes, so on two cores the compressor keeps up with the rows.
constexpr int kLevel = 4;

constexpr std::string_view kXmlDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Letters come out least significant first into buf and are reversed on output. Column 27: c = 28
// gives 'B', then c = 27 / 26 = 1 gives 'A', so "AB".
void appendColumnName(std::string& out, int64_t col) {  // 0-based
  char buf[4];
  int n = 0;
  for (int64_t c = col + 1; c > 0; c = (c - 1) / 26) buf[n++] = static_cast<char>('A' + (c - 1) % 26);
  while (n > 0) out += buf[--n];
}

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendCellName(std::string& out, int64_t col, int64_t row) {
  appendColumnName(out, col);
  appendInt(out, row);
}

// The bytes appendEscaped replaces: 1 in text, 2 only in attributes.
constexpr std::array<uint8_t, 256> kEscapes = [] {
  std::array<uint8_t, 256> t{};
  // Control bytes other than tab and line feed are text escapes, carriage return included, so it
  // comes out as "_x000D_".
  for (int c = 0; c < 0x20; ++c) t[c] = c == '\t' || c == '\n' ? 0 : 1;
  t['&'] = t['<'] = t['>'] = 1;
  t['"'] = 2;
  return t;
}();

// Character data: "&", "<" and ">" as entities and, as libxlsxwriter writes them, the control
// characters XML 1.0 cannot hold (all below U+0020 but tab and line feed) as "_xHHHH_".
void appendEscaped(std::string& out, std::string_view s, bool attribute = false) {
  // Mask 1 picks text escapes only; 3 adds the quote for attribute values.
  const uint8_t mask = attribute ? 3 : 1;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((kEscapes[c] & mask) == 0) continue;
    // The unchanged run since the last escape is copied in one append.
    out.append(s.data() + from, i - from);
    from = i + 1;
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: {
        char ctl[8];
        std::snprintf(ctl, sizeof ctl, "_x%04X_", c);
        out += ctl;
      }
    }
  }
  out.append(s.data() + from, s.size() - from);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Counts every byte that is not a continuation byte, which for valid UTF-8 is the number of code
// points: "é" is two bytes and counts as one.
size_t utf8Length(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string rgb(uint32_t color) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "FF%06X", color & 0xFFFFFF);
  return buf;
}

// Little-endian fields of the zip records.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// Writes at a given offset with pwrite, leaving the descriptor's position alone; it retries after
// EINTR and continues after a short write.
Status writeAll(int fd, const char* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errorf("writing the workbook file: %s", std::strerror(errno));
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return Ok();
}

}  // namespace

// Deflates the sheets' XML on its own thread into the scratch file. Each sheet has one raw
// deflate stream; its compressed pieces land in the file in the order they are made, and the
// sheet keeps where they are.
struct WorkbookWriter::Compressor {
  // One hand-off; last asks deflate to finish the sheet's stream.
  struct Piece {
    size_t sheet;
    std::string xml;
    bool last;
  };
  // Per-sheet deflate state. crc and size cover the uncompressed XML, compressed the bytes
  // written, and chunks lists each (offset, length) of those bytes in the scratch file, in stream
  // order. done is set only once a last piece has been compressed.
  struct Stream {
    z_stream z{};
    bool open = false;
    uint32_t crc = 0;
    uint64_t size = 0, compressed = 0;
    std::vector<std::pair<off_t, size_t>> chunks;
    bool done = false;
  };

  // The thread starts here; thread_ is declared last, so the mutex, queue and streams that run()
  // uses are built before it begins.
  explicit Compressor(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // Stopping joins the thread first; then any stream left open, as after a failure or without
  // Finish, is ended with deflateEnd.
  ~Compressor() {
    stop();
    for (Stream& s : streams_) {
      if (s.open) deflateEnd(&s.z);
    }
  }

  // Queues a piece of sheet `sheet`; waits while the queue is full. The compressor's first
  // failure is the answer from then on.
  Status Hand(size_t sheet, std::string xml, bool last) {
    std::unique_lock lock(mu_);
    // Blocks while kQueueDepth pieces wait, so the writing thread cannot run far ahead; a
    // compressor failure also wakes it.
    space_.wait(lock, [&] { return queue_.size() < kQueueDepth || !err_.empty(); });
    if (!err_.empty()) return NewError(err_);
    queue_.push_back(Piece{sheet, std::move(xml), last});
    work_.notify_one();
    return Ok();
  }

  // Waits until every piece is compressed and ends the thread; then the streams may be read.
  Status Drain() {
    // stop() lets run() empty the queue before it returns, so every piece already handed is taken;
    // err_ is read after the join, when no other thread writes it.
    stop();
    if (!err_.empty()) return NewError(err_);
    return Ok();
  }

  const Stream& StreamOf(size_t sheet) {
    // A sheet that never handed a piece gets a fresh Stream, whose done is false.
    if (sheet >= streams_.size()) streams_.resize(sheet + 1);
    return streams_[sheet];
  }

 private:
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      work_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::string out;
    for (;;) {
      Piece p;
      {
        std::unique_lock lock(mu_);
        work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        // The wait ends with an empty queue only when stopping_ is set, so this is the one way out
        // and every queued piece is taken off first.
        if (queue_.empty()) return;
        p = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
        if (!err_.empty()) continue;  // drop the rest after a failure
      }
      // Compression runs without the lock, so Hand can queue the next piece meanwhile.
      std::string err = compress(p, out);
      if (!err.empty()) {
        std::lock_guard lock(mu_);
        // Only the first failure is kept: once err_ is set, no later piece is compressed.
        err_ = std::move(err);
        space_.notify_all();
      }
    }
  }

  std::string compress(Piece& p, std::string& out) {
    if (p.sheet >= streams_.size()) streams_.resize(p.sheet + 1);
    Stream& s = streams_[p.sheet];
    if (!s.open) {
      // Raw deflate (negative window bits) writes no zlib header or trailer, as zip entries need;
      // the CRC is kept separately.
      if (deflateInit2(&s.z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return "compressing the workbook: out of memory";
      }
      s.open = true;
      s.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    }
    s.crc = static_cast<uint32_t>(
        crc32_z(s.crc, reinterpret_cast<const Bytef*>(p.xml.data()), p.xml.size()));
    s.size += p.xml.size();
    s.z.next_in = reinterpret_cast<Bytef*>(p.xml.data());
    s.z.avail_in = static_cast<uInt>(p.xml.size());
    // deflateBound plus slack usually fits the output; the loop doubles the buffer when it fills.
    out.resize(deflateBound(&s.z, static_cast<uLong>(p.xml.size())) + 64);
    size_t have = 0;
    const int flush = p.last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      if (have == out.size()) out.resize(out.size() * 2);
      s.z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      s.z.avail_out = static_cast<uInt>(out.size() - have);
      const int rc = deflate(&s.z, flush);
      have = out.size() - s.z.avail_out;
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR only means no progress was possible in this call and is not a failure.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return "compressing the workbook failed";
      // With Z_NO_FLUSH deflate may hold input back, so a call can produce no bytes at all; room
      // left over means it has taken all the input it can.
      if (s.z.avail_in == 0 && s.z.avail_out != 0) break;
    }
    if (have > 0) {
      // Pieces of different sheets interleave in the file; each stream keeps its own chunk list so
      // its bytes can be read back in order.
      if (Status st = writeAll(fd_, out.data(), have, end_); !st) return st.error().Message();
      s.chunks.emplace_back(end_, have);
      end_ += static_cast<off_t>(have);
      s.compressed += have;
    }
    if (p.last) {
      deflateEnd(&s.z);
      s.open = false;
      s.done = true;
    }
    return {};
  }

  int fd_;
  off_t end_ = 0;
  // The thread's own until it ends. A deque: zlib's state points back at its z_stream, which
  // must not move as sheets are added.
  std::deque<Stream> streams_;
  std::mutex mu_;
  std::condition_variable work_, space_;
  std::deque<Piece> queue_;
  bool stopping_ = false;
  std::string err_;
  std::thread thread_;
};

// SheetWriter

Status SheetWriter::claimRow(int64_t row) {
  // WriteRow and Merge both go through here. The row may equal current_, so one row can take
  // several writes, but it may not drop below it; beforeWrite, when set, may veto the row before
  // current_ moves.
  if (flushed_ || wb_.finished_) return Errorf("row writer of sheet %q is finished", name_);
  if (row < current_) return Errorf("row %d written after row %d on sheet %q", row, current_, name_);
  if (wb_.opts_.beforeWrite) {
    if (Status st = wb_.opts_.beforeWrite(name_, row); !st) return st;
  }
  current_ = row;
  return Ok();
}

Status SheetWriter::beforeFirstRow() {
  if (flushed_ || wb_.finished_) return Errorf("row writer of sheet %q is finished", name_);
  if (dataStarted_) return Errorf("sheet %q is set up after its first row", name_);
  return Ok();
}

// Columns are 0-based and inclusive; widths are only collected here and written by startData.
Status SheetWriter::SetColumnWidth(int64_t firstColumn, int64_t lastColumn, double width) {
  if (firstColumn < 0 || lastColumn < firstColumn || lastColumn >= kMaxColumns) {
    return Errorf("invalid column range %d to %d", firstColumn, lastColumn);
  }
  if (Status st = beforeFirstRow(); !st) return st;
  widths_.push_back({{firstColumn, lastColumn}, width});
  return Ok();
}

Status SheetWriter::HideGridlines() {
  if (Status st = beforeFirstRow(); !st) return st;
  hideGridlines_ = true;
  return Ok();
}

Status SheetWriter::FreezeHeaderRow() {
  if (Status st = beforeFirstRow(); !st) return st;
  freezeHeader_ = true;
  return Ok();
}

// Unlike the other setup calls, this one is allowed after rows; writePackage ends the filter's
// range at the last row claimed.
Status SheetWriter::AutofilterHeader(int64_t lastColumn) {
  if (lastColumn < 0 || lastColumn >= kMaxColumns) {
    return Errorf("invalid column range %d to %d", int64_t(0), lastColumn);
  }
  autofilterLastColumn_ = lastColumn;
  return Ok();
}

// The sheet's XML up to its rows: the view, the columns, the start of the data.
void SheetWriter::startData() {
  // Runs once: at a sheet's first row, or from writePackage for a sheet that got none.
  if (dataStarted_) return;
  dataStarted_ = true;
  xml_ += kXmlDecl;
  xml_ += "<worksheet xmlns=\"";
  xml_ += kMainNs;
  xml_ += "\" xmlns:r=\"";
  xml_ += kRelNs;
  xml_ += "\"><sheetViews><sheetView";
  if (hideGridlines_) xml_ += " showGridLines=\"0\"";
  // Only the first sheet is the selected tab, matching activeTab 0 in the workbook part.
  if (id_ == 0) xml_ += " tabSelected=\"1\"";
  xml_ += " workbookViewId=\"0\">";
  if (freezeHeader_) {
    xml_ += "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
            "<selection pane=\"bottomLeft\"/>";
  }
  xml_ += "</sheetView></sheetViews><sheetFormatPr defaultRowHeight=\"15\"/>";
  if (!widths_.empty()) {
    xml_ += "<cols>";
    for (const auto& [cols, width] : widths_) {
      // Character units to the stored width with the cell's padding, as libxlsxwriter (and
      // Excel) compute it: 7 pixels a digit, 5 of padding, in 1/256 steps.
      double w = width;
      if (w >= 1) {
        // Width 10: 10 × 7 + 0.5 truncates to 70, plus 5 is 75, 75 / 7 × 256 = 2742.86 truncates
        // to 2742, and 2742 / 256 = 10.7109375 is stored.
        w = static_cast<uint32_t>((static_cast<uint32_t>(w * 7 + 0.5) + 5) / 7.0 * 256.0) / 256.0;
      } else if (w > 0) {
        // Width 0.5: 0.5 × 12 + 0.5 truncates to 6, 6 / 7 × 256 = 219.4 truncates to 219, stored
        // as 0.85546875; a width of zero or less passes unchanged.
        w = static_cast<uint32_t>(static_cast<uint32_t>(w * 12 + 0.5) / 7.0 * 256.0) / 256.0;
      }
      char buf[160];
      std::snprintf(buf, sizeof buf, "<col min=\"%lld\" max=\"%lld\" width=\"%.16G\" customWidth=\"1\"/>",
                    static_cast<long long>(cols.first + 1), static_cast<long long>(cols.second + 1), w);
      xml_ += buf;
    }
    xml_ += "</cols>";
  }
  xml_ += "<sheetData>";
}

void SheetWriter::closeRow() {
  if (openRow_ == 0) return;
  xml_ += "<row r=\"";
  appendInt(xml_, openRow_);
  xml_ += '"';
  xml_ += openRowAttrs_;
  if (openCells_.empty()) {
    xml_ += "/>";
  } else {
    xml_ += '>';
    bool ascending = true;  // the usual case: each column once, left to right
    for (size_t i = 1; i < openCells_.size() && ascending; ++i) {
      ascending = openCells_[i - 1].first < openCells_[i].first;
    }
    if (ascending) {
      xml_ += openRowXml_;
    } else {
      // Cells of one row came in several writes out of column order; a later write of a cell
      // replaces it.
      std::vector<size_t> order(openCells_.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      // A stable sort keeps write order among cells of one column, so the last of each run of
      // equal columns is the latest write and the others are skipped. Written C, A, then A again,
      // the row comes out as the second A, then C.
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return openCells_[a].first < openCells_[b].first; });
      for (size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && openCells_[order[k + 1]].first == openCells_[order[k]].first) continue;
        const size_t i = order[k];
        // A cell's XML runs from its own start offset to the start of the next cell written, or to
        // the buffer's end.
        const size_t end = i + 1 < openCells_.size() ? openCells_[i + 1].second : openRowXml_.size();
        xml_.append(openRowXml_, openCells_[i].second, end - openCells_[i].second);
      }
    }
    xml_ += "</row>";
  }
  openRow_ = 0;
  openRowAttrs_.clear();
  openCells_.clear();
  openRowXml_.clear();
  // Pieces are handed only after a whole row, so no row is split across two.
  if (xml_.size() >= kHandSize) hand(false);
}

void SheetWriter::hand(bool last) {
  if (!wb_.compressor_) return;
  Status st = wb_.compressor_->Hand(static_cast<size_t>(id_), std::move(xml_), last);
  // The moved-from string is replaced and given room for a full piece plus a quarter, so it rarely
  // grows before the next hand-off.
  xml_ = std::string();
  xml_.reserve(kHandSize + (kHandSize >> 2));
  (void)st;  // a failure comes back from the next hand-off and from Finish
}

// The corners may come in either order: ("C3", "A1") is stored as "A1:C3". The top row is claimed,
// so a merge cannot start above the last written row and rows above it cannot follow; merges are
// written at Finish.
Status SheetWriter::Merge(std::string_view fromCell, std::string_view toCell) {
  Result<CellRef> from = ParseCellName(fromCell);
  if (!from) return from.error();
  Result<CellRef> to = ParseCellName(toCell);
  if (!to) return to.error();
  const int64_t first = std::min(from->row, to->row);
  if (Status st = claimRow(first); !st) return st;
  std::string ref;
  appendCellName(ref, std::min(from->column, to->column), first);
  ref += ':';
  appendCellName(ref, std::max(from->column, to->column), std::max(from->row, to->row));
  merges_.push_back(std::move(ref));
  return Ok();
}

Status SheetWriter::WriteRow(std::string_view firstCell, std::span<const Cell> cells,
                             const RowOptions* opts) {
  Result<CellRef> at = ParseCellName(firstCell);
  if (!at) return at.error();
  // A row starting at column 0 may hold exactly kMaxColumns cells.
  if (at->column + static_cast<int64_t>(cells.size()) > kMaxColumns) {
    return Errorf("row %d of sheet %q has more than %d columns", at->row, name_, kMaxColumns);
  }
  // Texts are made valid and measured before anything is written.
  std::deque<std::string> mended;  // stable: the views below point into it
  const auto valid = [&](const std::string& s) -> std::string_view {
    if (isValidText(s)) return s;
    mended.push_back(ValidText(s));
    return mended.back();
  };
  std::vector<std::pair<std::string_view, std::string_view>> texts(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    if (c.kind != Cell::Kind::kText && c.kind != Cell::Kind::kFormula) continue;
    texts[i].first = valid(c.text);
    // No text has more characters than bytes.
    if (c.kind == Cell::Kind::kText && texts[i].first.size() > 32767 && utf8Length(texts[i].first) > 32767) {
      return libraryError(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED);
    }
    if (c.kind == Cell::Kind::kFormula) texts[i].second = valid(c.result);
  }
  // Claimed only after every text has passed, so a rejected text leaves the sheet as it was; from
  // here on, setup calls fail.
  if (Status st = claimRow(at->row); !st) return st;
  startData();
  // A new row closes the open one; another write to the open row adds to it.
  if (at->row != openRow_) {
    closeRow();
    openRow_ = at->row;
  }
  // Attributes are replaced only when these options set something, so a later write to the row
  // without options keeps its height and style.
  if (opts != nullptr && (opts->height || opts->style != kNoStyle)) {
    openRowAttrs_.clear();
    if (opts->height) {
      char buf[64];
      std::snprintf(buf, sizeof buf, " ht=\"%.16G\" customHeight=\"1\"", *opts->height);
      openRowAttrs_ += buf;
    }
    if (opts->style != kNoStyle) {
      openRowAttrs_ += wb_.styleAttr(opts->style);
      openRowAttrs_ += " customFormat=\"1\"";
    }
  }
  int64_t col = at->column;
  for (size_t i = 0; i < cells.size(); ++i, ++col) {
    const Cell& c = cells[i];
    // A skipped cell still uses a column, since col advances with i.
    if ((c.kind == Cell::Kind::kBlank || (c.kind == Cell::Kind::kText && texts[i].first.empty())) &&
        c.style == kNoStyle) {
      continue;  // no cell at all
    }
    std::string& x = openRowXml_;
    openCells_.emplace_back(col, x.size());
    x += "<c r=\"";
    appendCellName(x, col, at->row);
    x += '"';
    if (c.style != kNoStyle) x += wb_.styleAttr(c.style);
    switch (c.kind) {
      case Cell::Kind::kText:
        if (!texts[i].first.empty()) {
          const std::string_view t = texts[i].first;
          x += " t=\"inlineStr\"><is><t";
          if (isSpace(t.front()) || isSpace(t.back())) x += " xml:space=\"preserve\"";
          x += '>';
          appendEscaped(x, t);
          x += "</t></is></c>";
          break;
        }
        [[fallthrough]];  // an empty text is a blank: with a style it keeps the style
      case Cell::Kind::kBlank:
        x += "/>";
        break;
      case Cell::Kind::kNumber: {
        x += "><v>";
        char buf[32];
        x.append(buf, static_cast<size_t>(std::snprintf(buf, sizeof buf, "%.16G", c.number)));
        x += "</v></c>";
        break;
      }
      case Cell::Kind::kFormula: {
        std::string_view f = texts[i].first;
        // A leading '=' is dropped: "=SUM(A1:A3)" is stored as "SUM(A1:A3)", with the caller's
        // result text as the cached value.
        if (!f.empty() && f.front() == '=') f.remove_prefix(1);
        x += " t=\"str\"><f>";
        appendEscaped(x, f);
        x += "</f><v>";
        appendEscaped(x, texts[i].second);
        x += "</v></c>";
        break;
      }
    }
  }
  return Ok();
}

Status SheetWriter::Flush() {
  // Only marks the sheet: its XML stays buffered until Finish, and later row writes to it fail.
  flushed_ = true;
  return Ok();
}

// WorkbookWriter

WorkbookWriter::WorkbookWriter() = default;

Result<std::unique_ptr<WorkbookWriter>> WorkbookWriter::New(Options opts) {
  std::unique_ptr<WorkbookWriter> wb(new WorkbookWriter());
  wb->opts_ = std::move(opts);
  wb->tmpdir_ = wb->opts_.tmpdir;
  // The directory comes from the options, else from TMPDIR when it is set and not empty, else
  // /tmp.
  if (wb->tmpdir_.empty()) {
    const char* env = std::getenv("TMPDIR");
    wb->tmpdir_ = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  std::string templ = wb->tmpdir_ + "/kavet-xlsx-XXXXXX";
  const int fd = mkostemp(templ.data(), O_CLOEXEC);
  if (fd < 0) {
    return Errorf("creating the workbook file in %s: %s", wb->tmpdir_, std::strerror(errno));
  }
  // path_ and fd_ are set before fchmod, so when it fails the returned error destroys wb and its
  // destructor removes the file.
  wb->fd_ = fd;
  wb->path_ = std::move(templ);
  if (fchmod(fd, 0600) != 0) {
    return Errorf("creating the workbook file in %s: %s", wb->tmpdir_, std::strerror(errno));
  }
  wb->compressor_ = std::make_unique<Compressor>(fd);
  return wb;
}

WorkbookWriter::~WorkbookWriter() {
  // The compressor is stopped first so its thread no longer writes to the descriptor that
  // removePackage closes.
  compressor_.reset();
  removePackage();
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

// The s="N" attribute of a registered style; cellXfs 0 is the default.
std::string WorkbookWriter::styleAttr(StyleID id) const {
  // An id outside the registered styles gives no attribute, which means the default format;
  // otherwise id N is written as s="N+1".
  if (id < 0 || static_cast<size_t>(id) >= styles_.size()) return {};
  std::string out = " s=\"";
  appendInt(out, id + 1);
  out += '"';
  return out;
}

Result<StyleID> WorkbookWriter::AddStyle(const Style& s) {
  if (finished_) return Errorf("workbook is finished");
  styles_.push_back(s);
  return static_cast<StyleID>(styles_.size() - 1);
}

Result<SheetWriter*> WorkbookWriter::AddSheet(std::string_view name) {
  if (finished_) return Errorf("workbook is finished");
  const std::string valid = ValidText(std::string(name));
  if (valid.empty() || utf8Length(valid) > LXW_SHEETNAME_MAX) {
    return libraryError(LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED);
  }
  if (valid.find_first_of("[]:*?/\\") != std::string::npos) {
    return libraryError(LXW_ERROR_INVALID_SHEETNAME_CHARACTER);
  }
  if (valid.front() == '\'' || valid.back() == '\'') {
    return libraryError(LXW_ERROR_SHEETNAME_START_END_APOSTROPHE);
  }
  for (const auto& s : sheets_) {
    // Duplicates are found ignoring ASCII case, and only among names of equal byte length.
    if (s->Name().size() == valid.size() && strncasecmp(s->Name().data(), valid.data(), valid.size()) == 0) {
      return libraryError(LXW_ERROR_SHEETNAME_ALREADY_USED);
    }
  }
  const int id = static_cast<int>(sheets_.size());
  // Sheets are held by unique_ptr, so the pointer returned stays valid as more are added.
  sheets_.push_back(std::unique_ptr<SheetWriter>(new SheetWriter(*this, valid, id)));
  return sheets_.back().get();
}

std::vector<std::string> WorkbookWriter::SheetNames() const {
  std::vector<std::string> out;
  out.reserve(sheets_.size());
  for (const auto& s : sheets_) out.push_back(s->Name());
  return out;
}

Status WorkbookWriter::Finish(const std::function<Status(std::string_view)>& sink) {
  if (finished_) return Errorf("workbook is finished");
  // Set before writing, so a failed Finish cannot be retried and later AddSheet, AddStyle, row
  // writes and most setup calls fail; the scratch file is removed either way.
  finished_ = true;
  Status st = writePackage(sink);
  compressor_.reset();
  removePackage();
  return st;
}

Status WorkbookWriter::writePackage(const std::function<Status(std::string_view)>& sink) {
  // The sheets' last XML: the open row, the filter over the rows written by now, the merges.
  for (const auto& s : sheets_) {
    // startData covers a sheet that never got a row; closeRow writes the row still open.
    s->startData();
    s->closeRow();
    s->xml_ += "</sheetData>";
    if (s->autofilterLastColumn_ >= 0) {
      s->xml_ += "<autoFilter ref=\"A1:";
      // The filter runs from A1 to the last row claimed, or to row 1 when none was.
      appendCellName(s->xml_, s->autofilterLastColumn_, std::max<int64_t>(s->current_, 1));
      s->xml_ += "\"/>";
    }
    if (!s->merges_.empty()) {
      s->xml_ += "<mergeCells count=\"";
      appendInt(s->xml_, static_cast<int64_t>(s->merges_.size()));
      s->xml_ += "\">";
      for (const std::string& m : s->merges_) {
        s->xml_ += "<mergeCell ref=\"";
        s->xml_ += m;
        s->xml_ += "\"/>";
      }
      s->xml_ += "</mergeCells>";
    }
    s->xml_ +=
        "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
        "footer=\"0.3\"/></worksheet>";
    s->hand(true);
  }

  // The small parts, made while the compressor ends the sheets.
  struct Part {
    std::string name;
    std::string xml;  // the small parts' text; empty for a sheet
    // sheet is -1 for the parts built here, whose bytes sit in deflated; for a sheet it is the
    // sheet's index and the bytes stay in the scratch file. offset is where the part's local
    // header starts in the output.
    int sheet = -1;
    uint32_t crc = 0;
    uint64_t size = 0, compressed = 0;
    std::string deflated;
    uint64_t offset = 0;
  };
  std::vector<Part> parts;
  const auto add = [&](std::string name, std::string xml) {
    Part p;
    p.name = std::move(name);
    p.xml = std::move(xml);
    parts.push_back(std::move(p));
  };
  {
    std::string ct = std::string(kXmlDecl) +
                     "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                     "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                     "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                     "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    for (size_t i = 0; i < sheets_.size(); ++i) {
      ct += "<Override PartName=\"/xl/worksheets/sheet";
      // Sheet parts are numbered from 1 in workbook order; sheetId and the relationship ids
      // rId1..rIdN below use the same numbers.
      appendInt(ct, static_cast<int64_t>(i + 1));
      ct += ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    }
    ct += "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>";
    add("[Content_Types].xml", std::move(ct));
  }
  add("_rels/.rels", std::string(kXmlDecl) +
                         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
                         "</Relationships>");
  {
    std::string w = std::string(kXmlDecl) + "<workbook xmlns=\"" + std::string(kMainNs) + "\" xmlns:r=\"" +
                    std::string(kRelNs) + "\"><bookViews><workbookView activeTab=\"0\"/></bookViews><sheets>";
    std::string names;
    for (size_t i = 0; i < sheets_.size(); ++i) {
      const SheetWriter& s = *sheets_[i];
      w += "<sheet name=\"";
      appendEscaped(w, s.Name(), true);
      w += "\" sheetId=\"";
      appendInt(w, static_cast<int64_t>(i + 1));
      w += "\" r:id=\"rId";
      appendInt(w, static_cast<int64_t>(i + 1));
      w += "\"/>";
      if (s.autofilterLastColumn_ >= 0) {
        // The filter's range, which readers need to show the filter.
        std::string quoted = "'";
        for (char c : s.Name()) {
          quoted += c;
          // Apostrophes are doubled inside the quotes: a sheet named Q4's filtered to C10 gives
          // 'Q4''s'!$A$1:$C$10.
          if (c == '\'') quoted += '\'';
        }
        quoted += "'!$A$1:$";
        appendColumnName(quoted, s.autofilterLastColumn_);
        quoted += '$';
        appendInt(quoted, std::max<int64_t>(s.current_, 1));
        names += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"";
        appendInt(names, static_cast<int64_t>(i));
        names += "\" hidden=\"1\">";
        appendEscaped(names, quoted);
        names += "</definedName>";
      }
    }
    w += "</sheets>";
    if (!names.empty()) w += "<definedNames>" + names + "</definedNames>";
    w += "</workbook>";
    add("xl/workbook.xml", std::move(w));
  }
  {
    std::string r = std::string(kXmlDecl) +
                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (size_t i = 0; i < sheets_.size(); ++i) {
      r += "<Relationship Id=\"rId";
      appendInt(r, static_cast<int64_t>(i + 1));
      r += "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet";
      appendInt(r, static_cast<int64_t>(i + 1));
      r += ".xml\"/>";
    }
    r += "<Relationship Id=\"rId";
    appendInt(r, static_cast<int64_t>(sheets_.size() + 1));
    r += "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/></Relationships>";
    add("xl/_rels/workbook.xml.rels", std::move(r));
  }
  {
    // One font and one border per style (the default first), and one cell format per style.
    std::string fonts = "<font><sz val=\"11\"/><color rgb=\"FF000000\"/><name val=\"Calibri\"/><family val=\"2\"/></font>";
    std::string borders = "<border><left/><right/><top/><bottom/><diagonal/></border>";
    std::string xfs = "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
    // Style i gets font i + 1, border i + 1 and cell format i + 1, with entry 0 of each being the
    // default; this is why styleAttr writes id + 1.
    for (size_t i = 0; i < styles_.size(); ++i) {
      const Style& s = styles_[i];
      char sz[32];
      std::snprintf(sz, sizeof sz, "%.16G", s.fontSize > 0 ? s.fontSize : 11.0);
      fonts += "<font>";
      if (s.bold) fonts += "<b/>";
      if (s.underline) fonts += "<u/>";
      fonts += "<sz val=\"" + std::string(sz) + "\"/><color rgb=\"" + rgb(s.fontColor.value_or(0)) +
               "\"/><name val=\"Calibri\"/><family val=\"2\"/></font>";
      const auto side = [&](const char* tag, bool on) {
        if (!on) return "<" + std::string(tag) + "/>";
        return "<" + std::string(tag) + " style=\"thin\"><color rgb=\"" + rgb(s.borderColor) + "\"/></" + tag + ">";
      };
      borders += "<border>" + side("left", s.borderLeft) + side("right", s.borderRight) +
                 side("top", s.borderTop) + side("bottom", s.borderBottom) + "<diagonal/></border>";
      const std::string n = std::to_string(i + 1);
      xfs += "<xf numFmtId=\"0\" fontId=\"" + n + "\" fillId=\"0\" borderId=\"" + n +
             "\" xfId=\"0\" applyFont=\"1\" applyBorder=\"1\"";
      if (s.wrapCentered) {
        xfs += " applyAlignment=\"1\"><alignment vertical=\"center\" wrapText=\"1\"/></xf>";
      } else {
        xfs += "/>";
      }
    }
    const std::string count = std::to_string(styles_.size() + 1);
    add("xl/styles.xml",
        std::string(kXmlDecl) + "<styleSheet xmlns=\"" + std::string(kMainNs) + "\"><fonts count=\"" + count +
            "\">" + fonts +
            "</fonts><fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
            "patternType=\"gray125\"/></fill></fills><borders count=\"" + count + "\">" + borders +
            "</borders><cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
            "</cellStyleXfs><cellXfs count=\"" + count + "\">" + xfs +
            "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/>"
            "</cellStyles></styleSheet>");
  }
  for (Part& p : parts) {
    p.crc = static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(p.xml.data()), p.xml.size()));
    p.size = p.xml.size();
    // compressBound plus slack holds the output of one Z_FINISH call, so anything but Z_STREAM_END
    // counts as a failure.
    uLongf n = compressBound(static_cast<uLong>(p.xml.size())) + 64;
    p.deflated.resize(n);
    z_stream z{};
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Errorf("compressing the workbook: out of memory");
    }
    z.next_in = reinterpret_cast<Bytef*>(p.xml.data());
    z.avail_in = static_cast<uInt>(p.xml.size());
    z.next_out = reinterpret_cast<Bytef*>(p.deflated.data());
    z.avail_out = static_cast<uInt>(n);
    const int rc = deflate(&z, Z_FINISH);
    p.deflated.resize(n - z.avail_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return Errorf("compressing the workbook failed");
    p.compressed = p.deflated.size();
  }
  // The sheets follow the workbook's own parts, in workbook order.
  const size_t firstSheet = 3;
  // Draining only now lets the small parts be built and compressed while the compressor finishes
  // the sheets; after it, the streams are read without the lock.
  if (Status st = compressor_->Drain(); !st) return st;
  for (size_t i = 0; i < sheets_.size(); ++i) {
    Part p;
    p.name = "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml";
    p.sheet = static_cast<int>(i);
    const Compressor::Stream& s = compressor_->StreamOf(i);
    if (!s.done) return Errorf("compressing the workbook failed");
    p.crc = s.crc;
    p.size = s.size;
    p.compressed = s.compressed;
    // Index 3 + i puts sheet i after the three parts added before it ([Content_Types].xml,
    // _rels/.rels, xl/workbook.xml) and ahead of the workbook relationships and styles.xml.
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(firstSheet + i), std::move(p));
  }

  // The zip package: each part's local header and data, then the central directory.
  constexpr uint32_t kMax32 = 0xFFFFFFFF;
  const uint32_t dosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, so the bytes do not depend on the clock
  uint64_t offset = 0;
  std::string buf;
  const auto emit = [&](std::string_view b) -> Status {
    // offset tracks the bytes handed to the sink, which gives each local header's position.
    offset += b.size();
    return sink(b);
  };
  // The fields local headers and central records share: version needed, flags, deflate, the
  // time, the CRC, both sizes (or their zip64 marks) and the name's length.
  const auto entryFields = [&](const Part& p, bool zip64Version, bool bigSizes) {
    // Both record kinds use these fields: version 45 when zip64 fields follow, else 20; no flags;
    // method 8 for deflate; a zero time; the fixed date; the CRC; then the sizes, written as
    // 0xFFFFFFFF when the real ones go into the zip64 extra field.
    put16(buf, zip64Version ? 45 : 20);
    put16(buf, 0);
    put16(buf, 8);
    put16(buf, 0);
    put16(buf, dosDate);
    put32(buf, p.crc);
    put32(buf, bigSizes ? kMax32 : static_cast<uint32_t>(p.compressed));
    put32(buf, bigSizes ? kMax32 : static_cast<uint32_t>(p.size));
    put16(buf, static_cast<uint32_t>(p.name.size()));
  };
  for (Part& p : parts) {
    p.offset = offset;
    // A size equal to 0xFFFFFFFF would already read as the zip64 mark, hence >=.
    const bool big = p.size >= kMax32 || p.compressed >= kMax32;
    buf.clear();
    put32(buf, 0x04034b50);
    entryFields(p, big, big);
    // Local extra field length: a 4-byte header and two 8-byte sizes make 20.
    put16(buf, big ? 20 : 0);
    buf += p.name;
    if (big) {
      put16(buf, 1);
      put16(buf, 16);
      put64(buf, p.size);
      put64(buf, p.compressed);
    }
    if (Status st = emit(buf); !st) return st;
    if (p.sheet < 0) {
      if (Status st = emit(p.deflated); !st) return st;
      continue;
    }
    std::string chunk;
    // A sheet's data is its compressed chunks, read back from the scratch file in the order they
    // were written, which is the stream's order.
    for (const auto& [at, n] : compressor_->StreamOf(static_cast<size_t>(p.sheet)).chunks) {
      chunk.resize(n);
      size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(fd_, chunk.data() + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return Errorf("reading the workbook file: %s", r < 0 ? std::strerror(errno) : "short read");
        got += static_cast<size_t>(r);
      }
      if (Status st = emit(chunk); !st) return st;
    }
  }
  const uint64_t cdStart = offset;
  buf.clear();
  for (const Part& p : parts) {
    // The central record's zip64 field may hold the sizes, the offset or both, in that order; each
    // moved value's fixed field carries 0xFFFFFFFF.
    const bool bigSizes = p.size >= kMax32 || p.compressed >= kMax32;
    const bool bigOffset = p.offset >= kMax32;
    std::string extra;
    if (bigSizes) {
      put64(extra, p.size);
      put64(extra, p.compressed);
    }
    if (bigOffset) put64(extra, p.offset);
    put32(buf, 0x02014b50);
    put16(buf, 45);
    entryFields(p, !extra.empty(), bigSizes);
    put16(buf, extra.empty() ? 0 : static_cast<uint32_t>(extra.size() + 4));
    // Then the comment length, disk number, internal and external attributes, all zero, and the
    // local header's offset.
    put16(buf, 0);
    put16(buf, 0);
    put16(buf, 0);
    put32(buf, 0);
    put32(buf, bigOffset ? kMax32 : static_cast<uint32_t>(p.offset));
    buf += p.name;
    if (!extra.empty()) {
      put16(buf, 1);
      put16(buf, static_cast<uint32_t>(extra.size()));
      buf += extra;
    }
  }
  const uint64_t cdSize = buf.size();
  const uint64_t cdEnd = cdStart + cdSize;
  // Zip64 end records are added only when the directory's start or size passes 32 bits; a large
  // part alone is covered by its own extra fields.
  const bool zip64 = cdStart >= kMax32 || cdSize >= kMax32;
  if (zip64) {
    put32(buf, 0x06064b50);
    // 44 counts the bytes after this field: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8.
    put64(buf, 44);
    put16(buf, 45);
    put16(buf, 45);
    put32(buf, 0);
    put32(buf, 0);
    put64(buf, parts.size());
    put64(buf, parts.size());
    put64(buf, cdSize);
    put64(buf, cdStart);
    put32(buf, 0x07064b50);
    put32(buf, 0);
    put64(buf, cdEnd);
    put32(buf, 1);
  }
  put32(buf, 0x06054b50);
  put16(buf, 0);
  put16(buf, 0);
  put16(buf, static_cast<uint32_t>(parts.size()));
  put16(buf, static_cast<uint32_t>(parts.size()));
  // With zip64, the 32-bit fields hold 0xFFFFFFFF and the real values are in the zip64 record.
  put32(buf, zip64 ? kMax32 : static_cast<uint32_t>(cdSize));
  put32(buf, zip64 ? kMax32 : static_cast<uint32_t>(cdStart));
  put16(buf, 0);
  return emit(buf);
}

}  // namespace kavet::xlsx
