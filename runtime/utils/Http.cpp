/*
 * Parses an HTTP/1.x head in one pass over the caller's text and hands each header line to a sink,
 * either a fixed array of views or a growing vector. parseHead picks the first-line parser by form
 * and passes the offset it returns to parseHeaderLines, which runs to the empty line. The line
 * parsers return the next offset or a negative code, which their callers pass up unchanged. The
 * record forms then copy the views into strings and turn the field list into a map, so their
 * results outlive the text.
 */
#include "runtime/utils/Http.hpp"
#include "runtime/utils/Text.hpp"

#include <array>
#include <vector>

namespace Utils
{

namespace
{
// Both codes are negative, so a test for next < 0 tells them from an offset.
constexpr int64_t kMalformed = kHttpHeadMalformed;
constexpr int64_t kIncomplete = kHttpHeadIncomplete;

// RFC 7230 token characters ("tchar"), the only bytes a field name may hold.
constexpr std::array<bool, 256> makeTokenTable()
{
    // Starts all false, so control bytes, space, ':' and bytes from 0x80 on stay refused in a
    // name.
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = true;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        table[c] = true;
        table[c + ('a' - 'A')] = true;
    }
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}
constexpr std::array<bool, 256> kTokenChars = makeTokenTable();

inline uint8_t byteAt(std::string_view text, size_t pos)
{
    // The cast matters where char is signed: byte 0xE9 would be negative, pass for a control byte
    // and index kTokenChars before its start. The caller checks pos.
    return static_cast<uint8_t>(text[pos]);
}

inline bool isDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

// Where header lines go.
class FieldSink
{
public:
    // Asked before each line is stored; add relies on the answer and makes no check of its own.
    virtual bool hasRoom() const = 0;
    virtual void add(std::string_view name, std::string_view value) = 0;

protected:
    // Protected and not virtual: the sinks are locals and are not deleted through this base.
    ~FieldSink() = default;
};

// The count is a reference, so the number of lines stored is still known after a failed parse.
class ArraySink final : public FieldSink
{
public:
    ArraySink(std::span<HttpHeaderField> fields, size_t& count) : _fields(fields), _count(count) {}
    bool hasRoom() const override { return _count < _fields.size(); }
    void add(std::string_view name, std::string_view value) override { _fields[_count++] = {name, value}; }

private:
    std::span<HttpHeaderField> _fields;
    size_t& _count;
};

// Grows as needed, so the number of lines alone does not make a head malformed here.
class VectorSink final : public FieldSink
{
public:
    bool hasRoom() const override { return true; }
    void add(std::string_view name, std::string_view value) override { fields.push_back({name, value}); }
    std::vector<HttpHeaderField> fields;
};

// The rest of the line from pos, without its line end.  Returns the offset
// after the line end.  Accepted in a line: printable ASCII, tab and bytes
// from 0x80 on (obsolete text); DEL or another control byte refuses it; CR
// must be followed by LF.
int64_t readLineToken(std::string_view text, size_t pos, std::string_view& token)
{
    // For "ab" and CR LF from offset 0 the scan stops at 2, gives the token "ab" and returns 4.
    for (size_t i = pos; i < text.size(); ++i) {
        const uint8_t c = byteAt(text, i);
        if ((c >= 0x20 && c != 0x7F) || c == '\t') {
            continue;
        }
        if (c == 0x7F) {
            return kMalformed;
        }
        // Set before the line end is judged, so the token can be filled although the result is
        // negative; callers test the result first.
        token = text.substr(pos, i - pos);
        if (c == '\n') {
            return static_cast<int64_t>(i + 1);
        }
        if (c == '\r') {
            // The LF may still come with the next read, so a CR as the last byte is not yet a
            // fault.
            if (i + 1 >= text.size()) {
                return kIncomplete;
            }
            return byteAt(text, i + 1) == '\n' ? static_cast<int64_t>(i + 2) : kMalformed;
        }
        return kMalformed;
    }
    return kIncomplete;
}

std::string_view trimTrailingBlanks(std::string_view value)
{
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    return value;
}

// Header lines from pos up to and including the empty line that ends them.
int64_t parseHeaderLines(std::string_view text, size_t pos, FieldSink& sink)
{
    // A blank at the very start has no field to continue. While first is set it goes to the name
    // branch, which refuses it as it is no token character.
    bool first = true;
    for (;;) {
        if (pos >= text.size()) {
            return kIncomplete;
        }
        uint8_t c = byteAt(text, pos);
        // The end of the head is tested before the room in the sink, so a head with exactly as
        // many lines as the array holds is accepted.
        if (c == '\n') {
            return static_cast<int64_t>(pos + 1);
        }
        if (c == '\r') {
            if (pos + 1 >= text.size()) {
                return kIncomplete;
            }
            return byteAt(text, pos + 1) == '\n' ? static_cast<int64_t>(pos + 2) : kMalformed;
        }
        if (!sink.hasRoom()) {
            return kMalformed;
        }

        std::string_view name;
        std::string_view value;
        if ((c == ' ' || c == '\t') && !first) {
            // name stays a default view here; its null data() is the mark that toHeaderMap looks
            // for.
            const int64_t next = readLineToken(text, pos, value);
            if (next < 0) {
                return next;
            }
            pos = static_cast<size_t>(next);
        } else {
            const size_t nameStart = pos;
            for (;;) {
                if (pos >= text.size()) {
                    return kIncomplete;
                }
                c = byteAt(text, pos);
                if (c == ':') {
                    break;
                }
                if (!kTokenChars[c]) {
                    return kMalformed;
                }
                ++pos;
            }
            // A line such as ":x" has no name. Refusing it leaves the empty name to continuation
            // lines alone.
            if (pos == nameStart) {
                return kMalformed;
            }
            name = text.substr(nameStart, pos - nameStart);
            ++pos;
            // Stops at a line end too, so a name and ':' with nothing after them give an empty
            // value.
            for (;;) {
                if (pos >= text.size()) {
                    return kIncomplete;
                }
                c = byteAt(text, pos);
                if (c != ' ' && c != '\t') {
                    break;
                }
                ++pos;
            }
            const int64_t next = readLineToken(text, pos, value);
            if (next < 0) {
                return next;
            }
            pos = static_cast<size_t>(next);
        }
        // Reached only when the line and its line end have been read, so a partial line is not
        // stored.
        sink.add(name, trimTrailingBlanks(value));
        first = false;
    }
}

// "HTTP/1." and one digit at pos; needs 8 bytes there.
bool readVersion(std::string_view text, size_t pos, HttpHead& head)
{
    if (text.substr(pos, 7) != "HTTP/1." || !isDigit(byteAt(text, pos + 7))) {
        return false;
    }
    head.version = text.substr(pos, 8);
    head.minorVersion = byteAt(text, pos + 7) - '0';
    return true;
}

int64_t parseStatusLine(std::string_view text, HttpHead& head)
{
    // Nine bytes are the version and the space after it. Shorter text counts as incomplete
    // whatever it holds.
    if (text.size() < 9) {
        return kIncomplete;
    }
    if (!readVersion(text, 0, head) || text[8] != ' ') {
        return kMalformed;
    }
    size_t pos = 9;
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    // Three digits and the byte after them. With "2000" the last 0 becomes the start of the reason
    // and is refused below, because it is not a space.
    if (text.size() - pos < 4) {
        return kIncomplete;
    }
    int status = 0;
    for (size_t i = pos; i < pos + 3; ++i) {
        if (!isDigit(byteAt(text, i))) {
            return kMalformed;
        }
        status = status * 10 + (byteAt(text, i) - '0');
    }
    head.statusCode = status;
    pos += 3;

    std::string_view reason;
    const int64_t next = readLineToken(text, pos, reason);
    if (next < 0) {
        return next;
    }
    // A line that ends right after the code is accepted, with an empty reason.
    if (!reason.empty()) {
        if (reason.front() != ' ') {
            return kMalformed;
        }
        while (!reason.empty() && reason.front() == ' ') {
            reason.remove_prefix(1);
        }
    }
    head.reason = reason;
    return next;
}

// One word of the request line: up to the next space.
int64_t readRequestWord(std::string_view text, size_t pos, std::string_view& word)
{
    const size_t start = pos;
    for (;; ++pos) {
        if (pos >= text.size()) {
            return kIncomplete;
        }
        const uint8_t c = byteAt(text, pos);
        if (c == ' ') {
            break;
        }
        // A line end is a control byte too, so a request line without a version ("GET /" and CR
        // LF) is malformed.
        if (c < 0x20 || c == 0x7F) {
            return kMalformed;
        }
    }
    word = text.substr(start, pos - start);
    // Several spaces separate words like one. The returned offset is the start of the next word
    // and may equal text.size().
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    return static_cast<int64_t>(pos);
}

int64_t parseRequestLine(std::string_view text, HttpHead& head)
{
    size_t pos = 0;
    // A client may send an empty line before the request (RFC 7230, 3.5).
    if (!text.empty() && text[0] == '\n') {
        pos = 1;
    } else if (!text.empty() && text[0] == '\r') {
        if (text.size() < 2) {
            return kIncomplete;
        }
        // A CR without LF leaves pos at 0, and readRequestWord then refuses it as a control byte.
        if (text[1] == '\n') {
            pos = 2;
        }
    }

    int64_t next = readRequestWord(text, pos, head.method);
    if (next < 0) {
        return next;
    }
    next = readRequestWord(text, static_cast<size_t>(next), head.path);
    if (next < 0) {
        return next;
    }
    pos = static_cast<size_t>(next);
    // readRequestWord accepts an empty word, so text that starts with a space is refused only
    // here.
    if (head.method.empty() || head.path.empty()) {
        return kMalformed;
    }
    // The version and the first byte of the line end, which makes text[pos] readable below. In
    // "GET / HTTP/1.1" with CR LF the version starts at 6, the CR is at 14 and the result is 16.
    if (text.size() - pos < 9) {
        return kIncomplete;
    }
    if (!readVersion(text, pos, head)) {
        return kMalformed;
    }
    pos += 8;
    if (text[pos] == '\n') {
        return static_cast<int64_t>(pos + 1);
    }
    if (text[pos] != '\r') {
        return kMalformed;
    }
    if (pos + 1 >= text.size()) {
        return kIncomplete;
    }
    return text[pos + 1] == '\n' ? static_cast<int64_t>(pos + 2) : kMalformed;
}

// True when an empty line (LF or CR LF right after a line end, or at the very
// start) begins at or after from.  A false "true" only costs a full parse; a
// false "false" would stall a caller, so the start of the text counts as a
// line start.
bool mayBeComplete(std::string_view text, size_t from)
{
    for (size_t i = from; i < text.size(); ++i) {
        if (i > 0 && text[i - 1] != '\n') {
            continue;
        }
        // A CR as the last byte does not count; the next call starts far enough back to see it
        // again.
        if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            return true;
        }
    }
    return false;
}

int64_t parseHead(std::string_view text, HttpHeadForm form, HttpHead& head, FieldSink& sink, size_t previousLength)
{
    // Cleared first, so a reused head keeps nothing from an earlier call even when the next test
    // returns early.
    head = HttpHead{};
    // An unfinished empty line has at most its CR in the old text, as the last byte, so three
    // bytes back covers it: after 100 bytes the search starts at 97. Below 3 the subtraction would
    // wrap around, hence 0. Malformed input in the new bytes is reported only once an empty line
    // has come.
    if (previousLength != 0 && !mayBeComplete(text, previousLength < 3 ? 0 : previousLength - 3)) {
        return kIncomplete;
    }
    int64_t next = 0;
    switch (form) {
    case HttpHeadForm::response:
        next = parseStatusLine(text, head);
        break;
    case HttpHeadForm::request:
        next = parseRequestLine(text, head);
        break;
    case HttpHeadForm::headerBlock:
        next = 0;
        break;
    }
    if (next < 0) {
        return next;
    }
    return parseHeaderLines(text, static_cast<size_t>(next), sink);
}

HttpHeaderMap toHeaderMap(const std::vector<HttpHeaderField>& fields)
{
    HttpHeaderMap headers;
    // Points into the map. std::map leaves its elements in place when others are inserted, so the
    // pointer stays valid.
    std::string* last = nullptr;
    for (const HttpHeaderField& field : fields) {
        if (field.name.data() == nullptr) {
            // Obsolete folding: the line break and its white space stand for
            // one space (RFC 7230, 3.2.4).
            if (last != nullptr) {
                // The core keeps the leading blanks of the line; without them "x" continued by "
                // y" becomes "x y".
                std::string_view continuation = field.value;
                while (!continuation.empty() && (continuation.front() == ' ' || continuation.front() == '\t')) {
                    continuation.remove_prefix(1);
                }
                last->append(" ").append(continuation);
            }
            continue;
        }
        // A repeated name has its value replaced, and a continuation after it joins the new value.
        last = &(headers[toLowerAscii(field.name)] = std::string(field.value));
    }
    return headers;
}
} // namespace

int64_t parseHttpHeaders(std::string_view text, HttpHeadForm form, HttpHead& head,
                         std::span<HttpHeaderField> fields, size_t previousLength)
{
    // Starts at 0 on each call, so a repeated call fills the array from its beginning again.
    size_t count = 0;
    ArraySink sink(fields, count);
    const int64_t result = parseHead(text, form, head, sink, previousLength);
    // Set after parseHead, which clears head. After a failure it counts the lines stored before
    // the fault.
    head.fieldCount = count;
    return result;
}

HttpResponse parseHttpHeaders(std::string_view text)
{
    HttpResponse response;
    HttpHead head;
    VectorSink sink;
    response.headLength = parseHead(text, HttpHeadForm::response, head, sink, 0);
    response.version.assign(head.version);
    response.statusCode = head.statusCode;
    response.statusText.assign(head.reason);
    response.headers = toHeaderMap(sink.fields);
    // A negative length must not reach substr: as size_t it would be a huge offset, and substr
    // would throw.
    if (response.headLength >= 0) {
        response.body.assign(text.substr(static_cast<size_t>(response.headLength)));
    }
    return response;
}

HttpRequest parseHttpRequest(std::string_view text)
{
    HttpRequest request;
    HttpHead head;
    VectorSink sink;
    request.headLength = parseHead(text, HttpHeadForm::request, head, sink, 0);
    // Copied whatever the result, so a failed parse still shows the parts of the request line that
    // were read.
    request.method.assign(head.method);
    request.path.assign(head.path);
    request.version.assign(head.version);
    request.headers = toHeaderMap(sink.fields);
    if (request.headLength >= 0) {
        request.body.assign(text.substr(static_cast<size_t>(request.headLength)));
    }
    return request;
}

std::string headerValue(const HttpHeaderMap& headers, const std::string& lowerCaseName)
{
    // The comparison is exact. An absent header and one with an empty value give the same result.
    auto found = headers.find(lowerCaseName);
    return found != headers.end() ? found->second : std::string();
}

} // namespace Utils
