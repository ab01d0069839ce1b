// The text pass before JSON reading.
#include "common/json_prepare.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/text.h"

// The quick look reads sixteen bytes at a time where the machine has vector instructions that
// every build for it may use (x86-64's SSE2, ARMv8's Advanced SIMD), eight at a time elsewhere.
#if defined(__SSE2__)
#include <emmintrin.h>
#define QUORVEL_LOOK_IN_BLOCKS 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define QUORVEL_LOOK_IN_BLOCKS 1
#endif

// RapidJSON checks every byte of the text in one pass, without recursion in its iterative mode,
// and hands over numbers as their text and strings decoded in place. Where its reading differs
// from ours, the text is prepared here first:
// - a NUL byte ends RapidJSON's input, so that whatever follows one would go unread: refused;
// - a byte order mark is refused by RapidJSON already, and so is every other byte that is not
//   JSON outside a string;
// - bytes inside a string that are not valid UTF-8 become U+FFFD;
// - an escape of half a surrogate pair fails RapidJSON's whole document (a high half alone) or
//   comes out as invalid UTF-8 (a low half alone): it becomes the escape of U+FFFD, of the
//   same length;
// - a number beyond the range of a double fails RapidJSON's whole document even when numbers
//   are handed over as text: such a number becomes 0 with an exponent of zeros, of the same
//   length, and its own text is kept at the same place in a second copy, where a field that
//   reads it finds it. Only a field decides whether a number is in range.
// Nearly every text holds none of these: a quick look at its bytes (mayNeedMending) finds out,
// and only a text it cannot clear is walked token by token and copied where it changes.
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of the four hexadecimal digits at `at`, or -1.
int hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    if (!isHexDigit(c)) return -1;
    value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `run` is one JSON number that RapidJSON would refuse as too big for a double: more
// than 300 digits before the point, or a positive exponent of 100 or more. Numbers that come
// close are replaced too, which costs only the copy.
bool isHugeNumber(std::string_view run) {
  std::size_t at = run.size() > 0 && run[0] == '-' ? 1 : 0;
  const std::size_t intStart = at;
  while (at < run.size() && isDigit(run[at])) ++at;
  const std::size_t intDigits = at - intStart;
  if (intDigits == 0 || (intDigits > 1 && run[intStart] == '0')) return false;
  if (at < run.size() && run[at] == '.') {
    const std::size_t fracStart = ++at;
    while (at < run.size() && isDigit(run[at])) ++at;
    if (at == fracStart) return false;
  }
  bool hugeExponent = false;
  if (at < run.size() && (run[at] == 'e' || run[at] == 'E')) {
    ++at;
    bool negative = false;
    if (at < run.size() && (run[at] == '+' || run[at] == '-')) negative = run[at++] == '-';
    const std::size_t expStart = at;
    while (at < run.size() && run[at] == '0') ++at;
    const std::size_t significant = at;
    while (at < run.size() && isDigit(run[at])) ++at;
    if (at == expStart) return false;
    hugeExponent = !negative && at - significant >= 3;
  }
  return at == run.size() && (intDigits > 300 || hugeExponent);
}

// The quick look of mayNeedMending reads eight bytes at a time, as a word whose lowest byte is
// the first of them. The masks below are for words of ASCII bytes only: they hold the high bit
// of each byte that passes, and since no sum reaches past its own byte, they are exact.
constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t loadWord(const char* bytes) {
  std::uint64_t word = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&word, bytes, 8);
  } else {
    for (int i = 7; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return word;
}

std::uint64_t asciiBytesEqualTo(std::uint64_t word, unsigned char byte) {
  const std::uint64_t differences = word ^ (kEachByte * byte);
  return ~((differences + kEachByte * 0x7F) | differences) & kHighBits;
}

std::uint64_t asciiDigits(std::uint64_t word) {
  const std::uint64_t fromZero = word + kEachByte * (0x80 - '0');
  const std::uint64_t pastNine = word + kEachByte * (0x80 - '9' - 1);
  return fromZero & ~pastNine & kHighBits;
}

// Whether the byte at `at` may start what the full pass changes: the escape of a surrogate half
// ("\uD800" to "\uDFFF"), or an exponent of three digits or more that is not negative.
bool mayStartMending(std::string_view text, std::size_t at) {
  const std::size_t size = text.size();
  if (text[at] == '\\') {
    if (at + 3 >= size || text[at + 1] != 'u' || (text[at + 2] | 0x20) != 'd') return false;
    const char third = static_cast<char>(text[at + 3] | 0x20);
    return (third >= '8' && third <= '9') || (third >= 'a' && third <= 'f');
  }
  if ((text[at] | 0x20) != 'e') return false;
  std::size_t next = at + 1;
  if (next < size && text[next] == '+') ++next;
  while (next < size && text[next] == '0') ++next;
  std::size_t digits = 0;
  while (next + digits < size && isDigit(text[next + digits])) ++digits;
  return digits >= 3;
}

// Words of eight digits in a row that are taken as the sign of a number of more than 300 digits:
// wherever such a number begins and ends, it fills at least 35 of the words read whole.
constexpr int kDigitWordsOfAHugeNumber = 32;

// The same for blocks of sixteen bytes: such a number fills at least 16 of them.
[[maybe_unused]] constexpr int kDigitBlocksOfAHugeNumber = 16;

#if defined(__SSE2__)

// The sixteen-byte look over the whole blocks of `text` from `at`, which it leaves at the first
// byte after them.
bool blocksMayNeedMending(std::string_view text, std::size_t& at) {
  const char* const data = text.data();
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lowerCase = _mm_set1_epi8(0x20);
  const __m128i e = _mm_set1_epi8('e');
  const __m128i beforeZero = _mm_set1_epi8('0' - 1);
  const __m128i pastNine = _mm_set1_epi8('9' + 1);
  __m128i previousDigits = _mm_setzero_si128();
  int digitBlocks = 0;
  for (; at + 16 <= text.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    if (_mm_movemask_epi8(bytes) != 0) return true;  // not ASCII: only the full pass tells
    // Compared as signed bytes, which all ASCII bytes are.
    const __m128i digits =
        _mm_and_si128(_mm_cmpgt_epi8(bytes, beforeZero), _mm_cmplt_epi8(bytes, pastNine));
    const __m128i digitBefore =
        _mm_or_si128(_mm_slli_si128(digits, 1), _mm_srli_si128(previousDigits, 15));
    const __m128i exponents =
        _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(bytes, lowerCase), e), digitBefore);
    for (auto suspects = static_cast<unsigned>(
             _mm_movemask_epi8(_mm_or_si128(exponents, _mm_cmpeq_epi8(bytes, backslash))));
         suspects != 0; suspects &= suspects - 1) {
      if (mayStartMending(text, at + static_cast<std::size_t>(std::countr_zero(suspects)))) {
        return true;
      }
    }
    previousDigits = digits;
    digitBlocks = _mm_movemask_epi8(digits) == 0xFFFF ? digitBlocks + 1 : 0;
    if (digitBlocks >= kDigitBlocksOfAHugeNumber) return true;
  }
  return false;
}

#elif defined(__aarch64__) && defined(__ARM_NEON)

bool blocksMayNeedMending(std::string_view text, std::size_t& at) {
  const auto* const data = reinterpret_cast<const std::uint8_t*>(text.data());
  uint8x16_t previousDigits = vdupq_n_u8(0);
  int digitBlocks = 0;
  for (; at + 16 <= text.size(); at += 16) {
    const uint8x16_t bytes = vld1q_u8(data + at);
    if (vmaxvq_u8(bytes) >= 0x80) return true;  // not ASCII: only the full pass tells
    const uint8x16_t digits =
        vandq_u8(vcgeq_u8(bytes, vdupq_n_u8('0')), vcleq_u8(bytes, vdupq_n_u8('9')));
    const uint8x16_t digitBefore = vextq_u8(previousDigits, digits, 15);
    const uint8x16_t exponents =
        vandq_u8(vceqq_u8(vorrq_u8(bytes, vdupq_n_u8(0x20)), vdupq_n_u8('e')), digitBefore);
    if (vmaxvq_u8(vorrq_u8(exponents, vceqq_u8(bytes, vdupq_n_u8('\\')))) != 0) {
      for (std::size_t i = at; i < at + 16; ++i) {
        if (mayStartMending(text, i)) return true;
      }
    }
    previousDigits = digits;
    digitBlocks = vminvq_u8(digits) == 0xFF ? digitBlocks + 1 : 0;
    if (digitBlocks >= kDigitBlocksOfAHugeNumber) return true;
  }
  return false;
}

#endif

}  // namespace

bool mayNeedMending(std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t at = 0;
#if defined(QUORVEL_LOOK_IN_BLOCKS)
  if (blocksMayNeedMending(text, at)) return true;
#endif
  // The rest eight bytes at a time: all of the text where there are no blocks, else what is
  // left after them, where no number of more than 300 digits can end either.
  std::uint64_t digitBefore = at > 0 && isDigit(data[at - 1]) ? 0x80 : 0;  // as the lowest byte
  int digitWords = 0;
  for (; at + 8 <= size; at += 8) {
    const std::uint64_t word = loadWord(data + at);
    if ((word & kHighBits) != 0) return true;  // not ASCII: only the full pass tells
    const std::uint64_t digits = asciiDigits(word);
    // An exponent follows a digit. 'E' | 0x20 is 'e', and no other ASCII byte becomes 'e' so.
    const std::uint64_t exponents =
        asciiBytesEqualTo(word | (kEachByte * 0x20), 'e') & (digits << 8 | digitBefore);
    for (std::uint64_t suspects = asciiBytesEqualTo(word, '\\') | exponents; suspects != 0;
         suspects &= suspects - 1) {
      const auto byte = static_cast<std::size_t>(std::countr_zero(suspects)) / 8;
      if (mayStartMending(text, at + byte)) return true;
    }
    digitBefore = digits >> 56;
    digitWords = digits == kHighBits ? digitWords + 1 : 0;
    if (digitWords >= kDigitWordsOfAHugeNumber) return true;
  }
  for (; at < size; ++at) {
    if (static_cast<unsigned char>(data[at]) >= 0x80 || mayStartMending(text, at)) return true;
  }
  return false;
}

PreparedJson prepareJsonText(std::string_view text) {
  PreparedJson prepared;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    prepared.Refusal = "a NUL byte in the text";
    return prepared;
  }
  if (!mayNeedMending(text)) {
    prepared.ASCII = true;  // the quick look finds nothing only in ASCII text
    return prepared;
  }
  std::string& out = prepared.Work;
  std::string& numbers = prepared.NumberTexts;
  bool keepNumbers = false;
  std::size_t copied = 0;  // text before this index is in `out`
  // Called before each change: the copy begins with the first one, so that a text the quick
  // look only suspected is not copied either.
  const auto emitUpTo = [&](std::size_t end) {
    if (!prepared.Mended) {
      prepared.Mended = true;
      out.reserve(text.size() + 16);
    }
    out.append(text, copied, end - copied);
    if (keepNumbers) numbers.append(text, copied, end - copied);
    copied = end;
  };
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < size && text[at] != '"';) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\\') {
          if (at + 1 < size && text[at + 1] == 'u') {
            const int code = hex4(text, at + 2);
            bool lone = false;
            if (code >= 0xD800 && code <= 0xDBFF) {
              const bool paired = at + 7 < size && text[at + 6] == '\\' && text[at + 7] == 'u';
              const int low = paired ? hex4(text, at + 8) : -1;
              if (low >= 0xDC00 && low <= 0xDFFF) {
                at += 12;
                continue;
              }
              lone = true;
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
              lone = true;
            }
            if (lone) {
              emitUpTo(at + 2);
              out.append("FFFD");
              if (keepNumbers) numbers.append("FFFD");
              copied = at + 6;
            }
            at += code >= 0 ? 6 : 2;
          } else {
            at += 2;
          }
        } else if (byte < 0x80) {
          ++at;
        } else {
          const DecodedChar decoded = decodeUTF8(text, at);
          if (decoded.Code < 0) {
            emitUpTo(at);
            out.append("\xEF\xBF\xBD");
            if (keepNumbers) numbers.append("\xEF\xBF\xBD");
            copied = at + 1;
          }
          at += decoded.Size;
        }
      }
      ++at;  // the closing quotation mark
    } else if (c == '-' || isDigit(c)) {
      std::size_t end = at + 1;
      while (end < size && (isDigit(text[end]) || text[end] == '.' || text[end] == 'e' ||
                            text[end] == 'E' || text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      if (isHugeNumber(text.substr(at, end - at))) {
        emitUpTo(at);
        if (!keepNumbers) {
          numbers = out;
          keepNumbers = true;
        }
        numbers.append(text, at, end - at);
        out.append("0e").append(end - at - 2, '0');
        copied = end;
      }
      at = end;
    } else {
      ++at;
    }
  }
  if (prepared.Mended) emitUpTo(size);
  return prepared;
}
