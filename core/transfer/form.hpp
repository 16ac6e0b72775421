#pragma once
// Files that a site hands out only in answer to a form: the stored POST is sent again, at the
// start and at every retry, and the whole answer is the file. Byte ranges are never asked.

#include <memory>
#include <optional>
#include <string>

#include "core/transfer/job.hpp"
#include "core/net/http_client.hpp"
#include "core/transfer/auth.hpp"
#include "core/transfer/opener.hpp"

namespace orvane::core::transfer {

class FormOpener final : public RangeOpener {
 public:
  FormOpener(net::SharedHttpClient client, std::string address, HeaderMap headers, PostBody post,
             std::shared_ptr<HttpAuth> auth);

  // The Origin the form is sent with: that of the Referer among the headers, else the form's own.
  std::optional<std::string> origin() const;
  net::HttpRequest build_form_request(const std::optional<std::string>& origin) const;
  // Posts the form again; the answer's body is the file. A site that refuses the repeat (400, 403,
  // 405, 409, 410, 419, 422) is `FormRejected`; a web page instead of a file is `LinkExpired`.
  boost::asio::awaitable<proto::Result<ByteStreamPtr>> repeat_form_request(const CancellationToken& token);

  // Fails at once with RangeIgnored without sending anything.
  boost::asio::awaitable<proto::Result<ByteStreamPtr>> open_range(std::uint64_t start, std::uint64_t end,
                                                                   const CancellationToken& token) override;
  boost::asio::awaitable<proto::Result<ByteStreamPtr>> open(const CancellationToken& token) override;
  std::optional<std::chrono::seconds> take_retry_after() override { return std::nullopt; }

 private:
  net::SharedHttpClient client_;
  std::string address_;
  HeaderMap headers_;
  PostBody post_;
  std::shared_ptr<HttpAuth> auth_;
};

}  // namespace orvane::core::transfer
