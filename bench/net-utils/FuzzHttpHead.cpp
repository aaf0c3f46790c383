// Feeds arbitrary bytes to the HTTP head parser in its three forms, as a
// socket would hand them over.  Whatever the bytes, the parser must stay
// inside them and its verdicts must agree with each other: an accepted head
// is accepted alone and incomplete when cut short, a second call with the
// previous length gives the same verdict (or incomplete where the first
// parse found the text malformed), and the record forms report the core's
// verdict.
#include "bench/fuzz/FuzzChecks.hpp"
#include "runtime/utils/Http.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace
{
using FuzzChecks::check;
using FuzzChecks::inside;

int64_t parse(std::string_view text, Utils::HttpHeadForm form, Utils::HttpHead& head,
              std::vector<Utils::HttpHeaderField>& fields, size_t previous = 0)
{
    return Utils::parseHttpHeaders(text, form, head, fields, previous);
}

void checkForm(std::string_view text, Utils::HttpHeadForm form)
{
    Utils::HttpHead head;
    std::vector<Utils::HttpHeaderField> fields(8);
    const int64_t result = parse(text, form, head, fields);
    check(result == Utils::kHttpHeadMalformed || result == Utils::kHttpHeadIncomplete ||
          (result > 0 && static_cast<uint64_t>(result) <= text.size()));
    check(head.fieldCount <= fields.size());
    for (size_t i = 0; i < head.fieldCount; ++i) {
        check(inside(fields[i].name, text) && inside(fields[i].value, text));
    }
    check(inside(head.version, text) && inside(head.reason, text) && inside(head.method, text) &&
          inside(head.path, text));
    check(head.statusCode >= 0 && head.statusCode <= 999);

    Utils::HttpHead other;
    std::vector<Utils::HttpHeaderField> otherFields(8);
    if (result > 0) {
        const size_t length = static_cast<size_t>(result);
        check(parse(text.substr(0, length), form, other, otherFields) == result);
        check(parse(text.substr(0, length - 1), form, other, otherFields) == Utils::kHttpHeadIncomplete);
        check(parse(text.substr(0, length / 2), form, other, otherFields) == Utils::kHttpHeadIncomplete);
    }

    // The way a reader calls it: first on half the bytes, then on all of
    // them with the length of the first call.
    const size_t half = text.size() / 2;
    if (parse(text.substr(0, half), form, other, otherFields) == Utils::kHttpHeadIncomplete) {
        const int64_t again = parse(text, form, other, otherFields, half);
        check(again == result || (again == Utils::kHttpHeadIncomplete && result == Utils::kHttpHeadMalformed));
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkForm(text, Utils::HttpHeadForm::response);
    checkForm(text, Utils::HttpHeadForm::request);
    checkForm(text, Utils::HttpHeadForm::headerBlock);

    // The record forms run the same core, without a field limit.
    const Utils::HttpResponse response = Utils::parseHttpHeaders(text);
    check(response.headLength < 0 || response.body.size() == size - static_cast<size_t>(response.headLength));
    check(response.headLength >= 0 || response.body.empty());
    const Utils::HttpRequest request = Utils::parseHttpRequest(text);
    check(request.headLength < 0 || request.body.size() == size - static_cast<size_t>(request.headLength));
    for (const auto& [name, value] : request.headers) {
        for (char c : name) {
            check(!(c >= 'A' && c <= 'Z'));
        }
    }
    return 0;
}
