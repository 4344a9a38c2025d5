/*
 * Pins the wire form of MediaUpload and MediaDownload: encodings with one field and with every
 * field, unknown numbers kept through a round trip, and UTF-8 rejection on each string field.
 * MediaUpload starts at field 3 (18 for enabled), while MediaDownload puts enabled in field 1
 * (08).
 */
#include "nimbra/api/media.pb.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/round_trip.h"
#include "testing/wire.h"
#include "testing/wire_cases.h"

namespace nimbra {
namespace api {
namespace {

using orvo::testing::Bytes;
using orvo::testing::ExpectRoundTrips;
using orvo::testing::Hex;

TEST(MediaTest, Encodings) {
  MediaUpload upload_enabled;
  upload_enabled.set_enabled(true);
  MediaUpload empty_mime;
  // A repeated entry is written even when empty, as 32 00 for field 6.
  empty_mime.add_mime_types("");
  MediaUpload upload_all;
  upload_all.set_complete_notification(true);
  // A negative max_size takes the full ten-byte varint: 38, then nine FF bytes, then 01.
  upload_all.set_max_size(-1);
  upload_all.add_mime_types("a");
  upload_all.set_dropzone("d");
  upload_all.set_upload_service("u");
  upload_all.set_enabled(true);
  upload_all.set_start_notification(true);
  upload_all.set_progress_notification(true);
  MediaDownload download_enabled;
  download_enabled.set_enabled(true);
  MediaDownload download_all;
  // 300 encodes as AC 02: the low seven bits 0x2C plus the continuation bit give 0xAC, and 300 >>
  // 7 is 2.
  download_all.set_max_direct_download_size(300);
  download_all.set_use_direct_download(true);
  download_all.set_complete_notification(true);
  download_all.set_dropzone("d");
  download_all.set_download_service("s");
  download_all.set_enabled(true);

  ExpectRoundTrips({
      {"upload enabled (field 3)", upload_enabled, "18 01"},
      {"upload, one empty mime type", empty_mime, "32 00"},
      {"upload, nothing set", MediaUpload(), ""},
      {"upload, every field", upload_all,
       "18 01 22 01 75 2A 01 64 32 01 61 "
       "38 FF FF FF FF FF FF FF FF FF 01 40 01 48 01 50 01"},
      {"download enabled (field 1)", download_enabled, "08 01"},
      {"download, every field", download_all,
       "08 01 12 01 73 1A 01 64 20 01 28 01 30 AC 02"},
  });
}

TEST(MediaTest, UnusedLowNumbersAreUnknownFields) {
  // Numbers 1 and 2 are not fields of MediaUpload: kept and written back
  // after the declared ones.
  MediaUpload upload;
  ASSERT_TRUE(upload.ParseFromString(Bytes({0x08, 0x01, 0x18, 0x01})));
  EXPECT_TRUE(upload.enabled());
  EXPECT_EQ(Hex(upload.SerializeAsString()), "18 01 08 01");
}

TEST(MediaTest, StringFieldsMustBeUtf8) {
  const struct {
    const char* field;
    bool upload;
    uint8_t tag;
  } kCases[] = {
      {"MediaUpload.upload_service", true, 0x22},
      {"MediaUpload.dropzone", true, 0x2A},
      {"MediaUpload.mime_types", true, 0x32},
      {"MediaDownload.download_service", false, 0x12},
      {"MediaDownload.dropzone", false, 0x1A},
  };
  for (const auto& c : kCases) {
    // Only the last byte differs between bad and good, so a failure is down to 0xFF alone.
    const std::string bad = Bytes({c.tag, 0x01, 0xFF});
    const std::string good = Bytes({c.tag, 0x01, 'x'});
    MediaUpload upload;
    MediaDownload download;
    // Binding to the base Message lets one loop parse into either type, and both messages are
    // fresh for each case.
    google::protobuf::Message& message =
        c.upload ? static_cast<google::protobuf::Message&>(upload)
                 : static_cast<google::protobuf::Message&>(download);
    EXPECT_FALSE(message.ParseFromString(bad)) << c.field;
    EXPECT_TRUE(message.ParseFromString(good)) << c.field;
  }
}

}  // namespace
}  // namespace api
}  // namespace nimbra
