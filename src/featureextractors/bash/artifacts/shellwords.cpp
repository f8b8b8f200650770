/*
 * Splits a command line into words in one left-to-right pass, building each word byte by byte. It
 * returns an error as soon as an escape or a quote runs into the end of the input.
 */
#include "featureextractors/bash/artifacts/shellwords.h"

namespace kavet::shellwords {

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<std::vector<std::string>> Split(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (IsSeparator(c)) {
      ++i;
      continue;
    }
    // A "#" opens a comment only where a word would begin, after separators. So "one # x\ntwo"
    // gives "one" and "two".
    if (c == '#') {
      // A comment yields no word; it ends at the next line feed.
      size_t nl = s.find('\n', i);
      // A comment with no later line feed takes the rest of the input, so "#only" yields no words
      // at all.
      if (nl == std::string_view::npos) break;
      i = nl + 1;
      continue;
    }
    // A word: runs until an unquoted separator. A "#" inside a word is literal.
    std::string word;
    while (i < n && !IsSeparator(s[i])) {
      const char d = s[i];
      if (d == '\\') {
        if (i + 1 >= n) return NewError("EOF found after escape character");
        word += s[i + 1];
        i += 2;
      } else if (d == '\'') {
        // Inside single quotes no escape is processed; the bytes up to the next single quote are
        // copied as they are.
        size_t close = s.find('\'', i + 1);
        if (close == std::string_view::npos) {
          return NewError("EOF found when expecting closing quote");
        }
        word.append(s.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (d == '"') {
        ++i;
        for (;;) {
          if (i >= n) return NewError("EOF found when expecting closing quote");
          const char q = s[i];
          if (q == '"') {
            ++i;
            break;
          }
          if (q == '\\') {
            if (i + 1 >= n) return NewError("EOF found after escape character");
            word += s[i + 1];
            i += 2;
            continue;
          }
          word += q;
          ++i;
        }
      } else {
        word += d;
        ++i;
      }
    }
    // A word is pushed even when it is empty, so the input "" '' gives two empty words.
    words.push_back(std::move(word));
  }
  return words;
}

}  // namespace kavet::shellwords
