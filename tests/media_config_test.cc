// cameras.conf as both media plugins read it, and the logins of camera_rtsp: what is taken,
// what is refused with its line, and how a login goes into a URL.
#include "media_config.h"

#include <gtest/gtest.h>

#include "credentials.h"
#include "support/test_support.h"

namespace {

// The error of parsing text, "" when it parses.
std::string ErrorOf(const std::string& text) {
  media::MediaConfig config;
  std::string error;
  return media::ParseMediaConfig(text, "/etc/zentserver", &config, &error) ? "" : error;
}

TEST(MediaConfigTest, TakesCamerasWithTheirOptionsAndTheFileWideSettings) {
  media::MediaConfig config;
  std::string error;
  ASSERT_TRUE(media::ParseMediaConfig(
      "# cameras\n\n  camera front rtsp://10.0.0.2/s1\n"
      "camera yard rtsp://10.0.0.3/h264 transport=udp timeout=2.5 keep_days=7 channel=99\n"
      "timeout 4\nmax_lag 1.5\nsegment_seconds 30\nkeep_size 1.5G\nkeep_days 30\n"
      "min_free 500M\ncredentials cameras.secret\n",
      "/etc/zentserver", &config, &error))
      << error;
  ASSERT_EQ(config.cameras.size(), 2u);
  const media::CameraConfig& front = config.cameras[0];
  EXPECT_EQ(front.name, "front");
  EXPECT_FALSE(front.udp);
  EXPECT_EQ(front.timeout, 4);  // the file's default, given after the camera
  EXPECT_EQ(front.maxLag, 1.5);
  EXPECT_EQ(front.channel, 3001u);
  EXPECT_EQ(front.keepDays, -1);
  const media::CameraConfig& yard = config.cameras[1];
  EXPECT_TRUE(yard.udp);
  EXPECT_EQ(yard.timeout, 2.5);
  EXPECT_EQ(yard.keepDays, 7);
  EXPECT_EQ(yard.channel, 99u);
  EXPECT_EQ(yard.line, 4);
  EXPECT_EQ(config.segmentSeconds, 30u);
  EXPECT_EQ(config.keepBytes, 1610612736u);
  EXPECT_EQ(config.keepDays, 30u);
  EXPECT_EQ(config.minFreeBytes, 524288000);
  EXPECT_EQ(config.credentialsFile, "/etc/zentserver/cameras.secret");
}

TEST(MediaConfigTest, RefusesWhatItCannotTakeWithTheLine) {
  EXPECT_EQ(ErrorOf("camera ../etc rtsp://h/s\n").substr(0, 16), "line 1: camera: ");
  EXPECT_NE(ErrorOf("camera a rtsp://h/s\ncamera a rtsp://h/t\n")
                .find("line 2: camera: the name a is taken"),
            std::string::npos);
  EXPECT_NE(ErrorOf("camera a rtsp://admin:pw@h/s\n").find("put them into the credentials file"),
            std::string::npos);
  EXPECT_NE(ErrorOf("camera a rtsp://h/s transport=sctp\n").find("transport must be tcp or udp"),
            std::string::npos);
  EXPECT_NE(ErrorOf("camera a rtsp://h/s colour=red\n").find("unknown camera option"),
            std::string::npos);
  EXPECT_NE(ErrorOf("camera a rtsp://h/s channel=3002\ncamera b rtsp://h/t\n")
                .find("channel 3002 is taken by camera a"),
            std::string::npos);
  EXPECT_EQ(ErrorOf("\nkeep_size 12Q\n"),
            "line 2: keep_size: needs a size such as 500M or 2G (K, M, G, T: binary units), or 0");
  EXPECT_EQ(ErrorOf("segment_seconds 0\n"),
            "line 1: segment_seconds: needs seconds from 1 to 86400");
  EXPECT_EQ(ErrorOf("keep_days 3\nkeep_days 4\n"),
            "line 2: keep_days: given twice (first on line 1)");
  EXPECT_EQ(ErrorOf("record everything\n"), "line 1: record: unknown key");
  EXPECT_EQ(ErrorOf(""), "");
}

TEST(CredentialsTest, LoginsGoIntoTheUrlEncodedAndNoMessageNamesThem) {
  zt::TempDir dir;
  const std::string path = dir / "cameras.secret";
  zt::WriteFile(path, "# logins\nfront admin p@ss word:/%\nyard viewer x\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::map<std::string, camera_rtsp::Credential> logins;
  std::string error;
  ASSERT_TRUE(camera_rtsp::LoadCredentials(path, &logins, &error)) << error;
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins["front"].password, "p@ss word:/%");
  EXPECT_EQ(camera_rtsp::UrlWithLogin("rtsp://10.0.0.2:554/s1", logins["front"]),
            "rtsp://admin:p%40ss%20word%3A%2F%25@10.0.0.2:554/s1");

  zt::WriteFile(path, "front admin secret-one\nback\n");
  logins.clear();
  EXPECT_FALSE(camera_rtsp::LoadCredentials(path, &logins, &error));
  EXPECT_EQ(error, path + ": line 2: needs NAME USER PASSWORD");
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);  // readable by others
  zt::WriteFile(path, "front admin secret-one\n");
  EXPECT_FALSE(camera_rtsp::LoadCredentials(path, &logins, &error));
  EXPECT_EQ(error.find("secret-one"), std::string::npos) << error;
}

}  // namespace
