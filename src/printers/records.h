// The printer record the website sends and the live status the bridge sends back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_read.h"

// The website's description of one printer; each job carries its own copy.
struct printer {
  std::string ID{}, Name{}, Kind{}, Host{};  // Kind: read it with printerKindOf
  std::int64_t Port = 0;  // 0: the record gives no port
  std::string APIKey{}, AccessCode{}, Serial{};
};

// The kinds of printer the bridge tells apart. A Kind text is read into one once, by
// printerKindOf, and every decision by kind is a switch without a default: a new kind that one
// of them misses fails to compile (-Wswitch) instead of being asked as Moonraker.
enum class PrinterKind { Moonraker, OctoPrint, Bambu };

// The kind a record's Kind names, trimmed and lower-cased: "bambu" and "octoprint" their own,
// every other text Moonraker: the website's "klipper" and "moonraker", the empty text, any other.
PrinterKind printerKindOf(std::string_view kind);

// The kind words the website offers, and the kind each names.
struct KindWord {
  std::string_view Word{};
  PrinterKind Kind = PrinterKind::Moonraker;
};
inline constexpr KindWord kWebsiteKinds[] = {{"klipper", PrinterKind::Moonraker},
                                             {"moonraker", PrinterKind::Moonraker},
                                             {"octoprint", PrinterKind::OctoPrint},
                                             {"bambu", PrinterKind::Bambu}};

// The word the website's form takes for `kind`: "klipper", "octoprint" or "bambu".
std::string_view kindWord(PrinterKind kind);

// The server a printer of `kind` is asked through: "Moonraker" or "OctoPrint"; empty for Bambu,
// which is not asked over HTTP.
std::string_view serverName(PrinterKind kind);

// What a probe that got an answer learned about a printer. An empty optional means the printer
// did not report the value; 0 is a reading. FileName and Message are never present but empty.
struct liveStatus {
  std::string ID{};
  bool Online = false;
  std::string State{};  // never empty
  std::optional<std::string> FileName{};
  std::optional<std::int64_t> Progress{};  // whole percent, not clamped to 0..100
  std::optional<double> NozzleTemp{}, NozzleTarget{}, BedTemp{}, BedTarget{};
  std::optional<std::string> Message{};
  std::string Source{};  // "klipper" or "octoprint"
};

// The JSON form of the printer record, read into `record`: the texts take JSON strings only and
// `port` only an integer within 64 bits.
std::array<JsonField, 8> printerFields(printer& record);

// Appends the live status as one compact JSON object with all eleven keys in field order,
// absent values as null.
void appendLiveStatus(std::string& out, const liveStatus& status);

// `value` truncated toward zero to a whole number, saturated at the signed 64-bit range (NaN
// gives 0). The mappings' percentages go through here: a huge fraction must not reach an
// out-of-range conversion, which is undefined.
std::int64_t truncateToInt64(double value);
