// What one archive's parse may hold: the entries' content it keeps and the records its parsers
// make, counted as they are made. The parse step sets the budget for its thread (BudgetScope);
// the line scanner charges every line it hands a parser, with what a line's records cost at
// most above its own bytes, and stops once the budget is passed, so no shape of input makes a
// parser allocate past it. Not shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "featureextractors/bash/tarfiles/tar_reader.h"

namespace kavet::artifacts {

class ParseBudget {
 public:
  static constexpr int64_t kLimit = tarfiles::kMaxHeldBytes;
  // A line's records above the line's own bytes, at most (the measured 20-30 bytes per input
  // byte of short lines).
  static constexpr int64_t kBytesPerLine = 256;

  explicit ParseBudget(int64_t limit = kLimit) : left_(limit), limit_(limit) {}

  // Counts bytes made for `what`; false once the total is past the limit, from then on.
  bool Charge(std::string_view what, int64_t bytes) {
    if (exceeded_) return false;
    left_ -= bytes;
    if (left_ >= 0) return true;
    exceeded_ = true;
    what_ = std::string(what);
    return false;
  }
  // Counts bytes for the input being parsed (Parsing names it).
  bool Charge(int64_t bytes) { return Charge(current_, bytes); }
  void Parsing(std::string_view what) { current_ = std::string(what); }

  bool Exceeded() const { return exceeded_; }
  int64_t Left() const { return left_; }
  // "parsed data of <what> exceeds the limit of <limit> bytes"
  Error Err() const;

 private:
  int64_t left_;
  int64_t limit_;
  bool exceeded_ = false;
  std::string what_;
  std::string current_;
};

// The budget of the parse running on this thread, or null.
ParseBudget* CurrentBudget();

// Sets the thread's budget for its lifetime.
class BudgetScope {
 public:
  explicit BudgetScope(ParseBudget& budget);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  ParseBudget* previous_;
};

// Charges one scanned line to the thread's budget, if any; false when the budget is passed.
inline bool ChargeLine(std::string_view line) {
  ParseBudget* b = CurrentBudget();
  return b == nullptr || b->Charge(static_cast<int64_t>(line.size()) + ParseBudget::kBytesPerLine);
}

}  // namespace kavet::artifacts
