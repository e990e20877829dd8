// The account service's answer heads: the status line and the header lines, handed over one by
// one as libcurl does, then what "get_config" makes of them (a refusal in the "VESK-Response"
// header read as an answer, or the announced values kept) and every value read from them
// afterwards. The status is the one of the last status line, read as libcurl reads it.
#include <charconv>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "transfer/VeskClient.h"

using namespace tavi;

namespace {

// "HTTP/1.1 403 Forbidden" gives 403; a line without three digits after its first blank, 0.
long statusOf(std::string_view line) {
    auto blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
    long status = 0;
    auto digits = line.substr(blank + 1, 3);
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    return failure == std::errc() && end == digits.data() + digits.size() ? status : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = fuzz::text(data, size);
    VeskClient::HeaderMap headers;
    long status = 0;
    while (!text.empty()) {
        auto lineFeed = text.find('\n');
        auto line = text.substr(0, lineFeed == std::string_view::npos ? text.size() : lineFeed + 1);
        text.remove_prefix(line.size());
        VeskClient::readHeaderLine(headers, line);
        if (line.starts_with("HTTP/")) status = statusOf(line);
    }

    VeskClient client("https://vesk.invalid");
    client.setDownloadBaseURLString("https://download.invalid/");
    auto found = headers.find("VESK-Response");
    const std::string answer = found == headers.end() ? std::string() : found->second;
    if (!VeskClient::answerCounts(status, answer)) return 0;
    if (status >= 200 && status < 300) {
        client.storeConfigHeaders(headers);
    } else {
        client.parseResponse(Bytes(answer.begin(), answer.end()));
    }
    client.site();
    client.updateURL();
    client.updateRequired();
    client.updateHash();
    client.latestVersion();
    client.veskResponse();
    client.rebaseFilesPatchedBefore();
    client.quota();
    return 0;
}
