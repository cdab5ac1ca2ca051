// The support layer's tokenizer, integer test and string decipher on
// arbitrary input.
//
// Input: the first byte's low two bits give the number of delimiter
// bytes that follow; the rest, cut at its first NUL, is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

using plakor_fuzz::Check;

namespace {

// Independent reading of get_str_type's contract.
int ExpectedStrType(const std::string& text) {
    // Gives 0 for text that is no decimal integer, 1 for one within the 32-bit signed range and 2
    // for one outside it.
    std::size_t i = 0;
    bool negative = false;
    // The index moves past either sign, but only '-' sets negative. Empty text and a lone sign
    // then both stop at the next test with 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return 0;
    for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] < '0' || text[j] > '9') return 0;
    std::string digits = text.substr(i);
    // For digits that are all zeros the search gives npos, so the erase empties the string; its
    // length 0 is below the limit's and the result is 1.
    digits.erase(0, digits.find_first_not_of('0'));
    const std::string limit = negative ? "2147483648" : "2147483647";
    // Without leading zeros a longer number is a larger one, and at equal length text order is
    // numeric order, so nothing is converted that could overflow. "-2147483648" equals its limit
    // and gives 1, while "+2147483648" is above "2147483647" and gives 2.
    if (digits.size() != limit.size()) return digits.size() < limit.size() ? 1 : 2;
    return digits <= limit ? 1 : 2;
}

// Cuts a writable copy and puts the text together again from the pieces. With "," as delimiter,
// "a,,b" must give "a", "" and "b": three tokens for two delimiters, rebuilt as "a,,b".
void CheckTokenizer(const std::string& text, const std::string& delimiters) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char* cursor = buf.data();
    std::string rebuilt;
    std::size_t tokens = 0;
    while (char* token = sys_strtok(nullptr, delimiters.c_str(), &cursor)) {
        Check(token >= buf.data() && token < buf.data() + buf.size(), "token outside the text");
        std::string t = token;
        Check(t.find_first_of(delimiters) == std::string::npos, "token holds a delimiter");
        rebuilt += t;
        std::size_t end = static_cast<std::size_t>(token - buf.data()) + t.size();
        // A null cursor marks the last token, which has no delimiter after it to add.
        if (cursor != nullptr) {
            Check(cursor == buf.data() + end + 1, "cursor not just past the delimiter");
            // The delimiter comes from the untouched text, since in the copy a NUL now ends the
            // token at that place.
            rebuilt += text[end];
        }
        // A text of n bytes has at most n + 1 tokens, so this stops a tokenizer that never returns
        // null.
        Check(++tokens <= text.size() + 1, "tokenizer does not end");
    }
    Check(rebuilt == text, "tokens and delimiters do not rebuild the text");
    std::size_t splits = 0;
    for (char c : text) splits += !delimiters.empty() && delimiters.find(c) != std::string::npos;
    Check(tokens == splits + 1, "empty tokens skipped or invented");
}

void CheckDecipher(const std::string& text, const char* key) {
    const std::size_t sizes[] = {1, 2, 9, 17, 33, 300};
    for (std::size_t dst_size : sizes) {
        for (std::size_t src_len : {text.size(), text.size() + 1, plakor::kPartSize}) {
            // Allocated at exactly dst_size, so that a memory checker can notice a write past the
            // end.
            std::unique_ptr<char[]> dst(new char[dst_size]);
            int n = decrypt_str(dst.get(), dst_size, text.c_str(), src_len, key);
            if (n < 0) {
                Check(dst[0] == '\0', "failed decipher left text behind");
                continue;
            }
            Check(static_cast<std::size_t>(n) + 1 <= dst_size, "deciphered past dst_size");
            Check(std::strlen(dst.get()) == static_cast<std::size_t>(n), "deciphered length");
            std::vector<char> again(encrypted_str_size(static_cast<std::size_t>(n)));
            encrypt_str(again.data(), dst.get(), key);
            // The comparison is with the whole text, whatever src_len was, so deciphering only a
            // leading part of a longer text must not count as success.
            Check(text.compare(0, again.size(), again.data()) == 0 &&
                      text.size() == again.size() - 1,
                  "decipher then encipher does not give the text back");
        }
    }
    // Any text enciphers and deciphers back.
    std::vector<char> hex(encrypted_str_size(text.size()));
    encrypt_str(hex.data(), text.c_str(), key);
    std::vector<char> plain(text.size() + 1);
    int n = decrypt_str(plain.data(), plain.size(), hex.data(), hex.size(), key);
    Check(n == static_cast<int>(text.size()) && text == plain.data(), "round trip");
}

// The input's first 72 bytes as a record's two path parts: both forms of
// the halves decoder give what deciphering the parts one by one gives.
void CheckHalves(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPart = plakor::kPartSize;
    char src[2 * kPart] = {0};
    std::memcpy(src, data, std::min(size, sizeof src));
    StringKeyBytes key;
    Check(prepare_string_key(plakor::kDefaultStringKey, &key), "key");
    char want[32] = {0};
    const int first = decrypt_str_prepared(want, sizeof want, src, kPart, key);
    // The second part starts on the first one's NUL, so the two join into one string within the 32
    // bytes.
    const bool fits =
        first >= 0 && decrypt_str_prepared(want + first,
                                           sizeof want - static_cast<std::size_t>(first),
                                           src + kPart, kPart, key) >= 0;
    if (!fits) std::memset(want, 0, sizeof want);
    for (HalvesDecipher decipher : {halves_decipher(), halves_decipher_portable()}) {
        char got[32];
        // A byte the decoder leaves unwritten stays 'G' and shows up against the zeros in want,
        // which after a failure is zero throughout.
        std::memset(got, 'G', sizeof got);
        Check(decipher(got, sizeof got, src, kPart, key) == fits, "halves: verdict");
        Check(std::memcmp(got, want, sizeof want) == 0, "halves: bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t n_delims = data[0] & 3u;
    // Keeps the text length computed below, size - 1 - n_delims, from wrapping around.
    if (1 + n_delims > size) return 0;
    std::string delimiters;
    // A NUL would end the delimiter string early, so it is dropped; the set can end up smaller
    // than n_delims, or empty.
    for (std::size_t i = 1; i <= n_delims; ++i)
        if (data[i] != 0) delimiters += static_cast<char>(data[i]);
    const char* rest = reinterpret_cast<const char*>(data + 1 + n_delims);
    const std::string text(rest, strnlen(rest, size - 1 - n_delims));

    CheckTokenizer(text, delimiters);
    if (get_str_type(text.c_str(), 0) != ExpectedStrType(text))
        plakor_fuzz::Fail("get_str_type(\"" + text + "\")");
    CheckDecipher(text, plakor::kDefaultStringKey);
    CheckHalves(data, size);
    // The input's own delimiters serve as a second key, with "k" in their place when there are
    // none.
    CheckDecipher(text, delimiters.empty() ? "k" : delimiters.c_str());
    if (text.size() >= 8) {
        int value, key;
        std::memcpy(&value, text.data(), 4);
        std::memcpy(&key, text.data() + 4, 4);
        Check(decrypt_int(encrypt_int(value, key), key) == value, "integer round trip");
    }
    return 0;
}
