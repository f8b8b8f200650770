// Helpers of the codec's tests: messages from protobuf text format, the encoder under test.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "jsonarray/lattix/internal.h"
#include "jsonarray/lattix/lattix.h"
#include "jsonarray/lattix/testdata/lattix_test.pb.h"
#include "jsonarray/lattix/testdata/lattix_test_ext.pb.h"

namespace kavet::lattix {

template <class M>
M FromText(std::string_view text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &m)) << text;
  return m;
}

// The service's encoder, independent of TEST_TMPDIR in the test's environment.
inline Encoder TestEncoder() {
  Encoder e = NewLattixEncoder();
  EncoderTestPeer::Mutable(e).enableWriteUnsafeInt64sAsStrings = false;
  return e;
}

// "null," n times: the padding before array index n.
inline std::string Nulls(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "null,";
  return s;
}

inline std::string MarshalOrError(const Encoder& e, const google::protobuf::Message& m) {
  Result<std::string> r = e.Marshal(m);
  return r ? *r : "error: " + r.error().Message();
}

// The message a text reads as, written again; or "error: " and the reader's text.
template <class M>
std::string Read(std::string_view text) {
  const Encoder e = TestEncoder();
  M m;
  if (Status st = e.Unmarshal(text, &m); !st) return "error: " + st.error().Message();
  return MarshalOrError(e, m);
}

}  // namespace kavet::lattix
