/*
 * Table test of Frame::UploadStatus: an upload time wins over any error, a retriable error stays
 * pending, and only a non-retriable error reports UploadError.
 */
#include "service/internal/frames/frames.h"

#include <gtest/gtest.h>

namespace kavet::frames {
namespace {

TEST(FrameTest, UploadStatus) {
  struct Case {
    bool uploaded;
    bool has_error;
    bool retriable;
    UploadStatus want;
  };
  const Case cases[] = {
      {false, false, false, UploadPending},
      {false, false, true, UploadPending},
      {false, true, true, UploadPending},
      {false, true, false, UploadError},
      {true, true, false, UploadSuccess},
      {true, false, false, UploadSuccess},
  };
  for (const Case& c : cases) {
    Frame f;
    // Any set upload time counts; its value is not checked.
    if (c.uploaded) f.UploadedAt = Time::FromUnix(1700000000);
    if (c.has_error) f.UploadError = NewError("503 Service Unavailable");
    f.UploadErrorRetriable = c.retriable;
    EXPECT_EQ(f.UploadStatus(), c.want) << c.uploaded << c.has_error << c.retriable;
  }
}

}  // namespace
}  // namespace kavet::frames
