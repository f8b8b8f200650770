// Read-only text held once and shared: every copy is a view that keeps the bytes alive, so one
// buffer can stand in several containers without being copied. Safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kavet {

class SharedText {
 public:
  SharedText() = default;
  // Takes the text over.
  SharedText(std::string text)  // NOLINT: implicit, a text stands where a shared one is asked
      : SharedText(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT: as above
  // A view of bytes that owner keeps alive.
  SharedText(std::shared_ptr<const void> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT: reads like the text it holds
  std::string str() const { return std::string(view_); }

  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const char* begin() const { return view_.data(); }
  const char* end() const { return view_.data() + view_.size(); }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view_ == b.view_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view_ == b; }

 private:
  explicit SharedText(std::shared_ptr<const std::string> text)
      : owner_(text), view_(*text) {}

  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace kavet
