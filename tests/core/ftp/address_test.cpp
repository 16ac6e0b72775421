#include <gtest/gtest.h>

#include "core/ftp/address.hpp"
#include "core/ftp/entry.hpp"

namespace orvane::core::ftp {
namespace {

struct ParseCase {
  std::string address;
  std::string host;
  std::string path;
  std::string user;
  std::string password;
  std::uint16_t port;
  bool tls;
};

TEST(FtpAddress, ParsesTargets) {
  const std::vector<ParseCase> cases = {
      {"ftp://files.example/file.iso", "files.example", "/file.iso", "anonymous", "kq7@", 21, false},
      {"ftps://files.example:990/a/b.bin", "files.example", "/a/b.bin", "anonymous", "kq7@", 990, true},
      {"ftp://files.example:21/x", "files.example", "/x", "anonymous", "kq7@", 21, false},
      {"sftp://Host.Example/data/f", "Host.Example", "/data/f", "", "", 22, false},
      {"sftp://:secret@host/f", "host", "/f", "", "secret", 22, false},
      // A password without a user name is not sent: the login is anonymous.
      {"ftp://:secret@host/f", "host", "/f", "anonymous", "kq7@", 21, false},
      {"ftp://us%40er:p%20w@host/f", "host", "/f", "us@er", "p w", 21, false},
      {"ftp://[::1]:2121/My%20File.iso", "[::1]", "/My File.iso", "anonymous", "kq7@", 2121, false},
      {"ftp://host/bad%FF", "host", "/bad\xEF\xBF\xBD", "anonymous", "kq7@", 21, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto target = parse_ftp_address(c.address);
    ASSERT_TRUE(target) << target.error().display();
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->user, c.user);
    EXPECT_EQ(target->password, c.password);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->tls, c.tls);
  }
}

TEST(FtpAddress, RefusesAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not an address", "invalid URL"},
      {"http://host/file", "unsupported protocol"},
      {"ftp://host/dir/", "the link points to a folder, not a file"},
      {"ftp://host", "the link points to a folder, not a file"},
      {"sftp://host", "the link points to a folder, not a file"},
      {"ftp://host/dir%2F", "the link points to a folder, not a file"},
  };
  for (const auto& [address, message] : cases) {
    SCOPED_TRACE(address);
    auto target = parse_ftp_address(address);
    ASSERT_FALSE(target);
    EXPECT_EQ(target.error().code(), "invalid");
    EXPECT_EQ(target.error().display(), message);
  }
}

TEST(FtpAddress, DescribesTheRemoteFile) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"ftp://user:pw@host/dir/file.iso", "ftp://user@host/dir/file.iso", "file.iso"},
      {"sftp://host/My%20File.iso", "sftp://host/My%20File.iso", "My File.iso"},
      {"ftp://host/a/b%3Ac.txt", "ftp://host/a/b%3Ac.txt", "b_c.txt"},
      {"ftp://host/%20", "ftp://host/%20", "download"},
  };
  for (const auto& [address, final_url, name] : cases) {
    SCOPED_TRACE(address);
    const auto facts = remote_probe_facts(*base::Url::parse(address), 1234);
    EXPECT_EQ(facts.final_url, final_url);
    EXPECT_EQ(facts.filename, name);
    EXPECT_EQ(facts.size, std::uint64_t{1234});
    EXPECT_TRUE(facts.resumable);
    EXPECT_FALSE(facts.mime || facts.etag || facts.last_modified);
  }
}

struct LoginCase {
  std::string address;
  proto::DownloadKind kind;
  std::optional<SiteLogin> login;
  std::string user;
  std::string password;
};

TEST(FtpAddress, ChoosesTheLogin) {
  const SiteLogin guarded{"site", "stored", false};
  const SiteLogin clear{"site", "stored", true};
  const std::vector<LoginCase> cases = {
      {"ftp://host/f", proto::DownloadKind::Ftp, std::nullopt, "anonymous", "kq7@"},
      {"ftp://host/f", proto::DownloadKind::Ftp, clear, "site", "stored"},
      // A password that may not travel in clear text stays off plain FTP.
      {"ftp://host/f", proto::DownloadKind::Ftp, guarded, "anonymous", "kq7@"},
      {"ftps://host/f", proto::DownloadKind::Ftp, guarded, "site", "stored"},
      {"sftp://host/f", proto::DownloadKind::Sftp, guarded, "site", "stored"},
      // The address's own user name wins over the site login.
      {"ftps://me:mine@host/f", proto::DownloadKind::Ftp, clear, "me", "mine"},
      {"sftp://me@host/f", proto::DownloadKind::Sftp, clear, "me", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    DownloadJob job;
    job.kind = c.kind;
    job.login = c.login;
    auto target = parse_ftp_address(c.address);
    ASSERT_TRUE(target);
    choose_login(*target, job);
    EXPECT_EQ(target->user, c.user);
    EXPECT_EQ(target->password, c.password);
  }
}

}  // namespace
}  // namespace orvane::core::ftp
