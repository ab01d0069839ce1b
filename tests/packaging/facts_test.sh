#!/usr/bin/env bash
# The facts that texts for people state in words, held to the code's own values: the wait after a
# failed poll (3 seconds doubling up to its cap), find's time (-seconds: its default and range),
# the log's rotation size (the logrotate rule's maxsize) and the LAN rule's address blocks.
# Usage: facts_test.sh CODE_FACTS LOGROTATE_RULE FILE...
#   CODE_FACTS: the program that prints the code's values (code_facts.cpp); FILE: manual pages
#   (*.1), Markdown (*.md) or C++ sources (*.cpp, *.h: their string literals, adjacent ones joined,
#   as the hints are written).
# A text is read in paragraphs (a roff paragraph, a Markdown paragraph, list item or table row,
# one C++ string), and a paragraph states a fact when it speaks of it:
#   - "failed poll" and a number of seconds: the doubling series from the first wait, and its cap;
#   - "-seconds": every "N by default" or "default N", and every "N to M seconds";
#   - "logrotate": every size in MiB;
#   - an address block (10.0.0.0/8, 10/8, 10.x.x.x, 172.16-31.x.x, fc00::/7): the whole set of
#     blocks, ::1 written as the address, and no other block.
# Each fact must be stated at least once among the files, so that the check never passes by
# finding nothing.
set -euo pipefail
export LC_ALL=C.UTF-8
facts_program=$1
logrotate_rule=$2
shift 2
[ "$#" -gt 0 ] || { echo "FAIL: no text files given"; exit 1; }

failures=0
fail() {  # fail WHERE WHAT
  echo "FAIL $1: $2"
  failures=$((failures + 1))
}

# The code's values.
declare -A code=()
blocks=()
while read -r name value; do
  if [ "$name" = shop-network ]; then blocks+=("$value"); else code[$name]=$value; fi
done < <("$facts_program")
for name in first-backoff longest-backoff find-default-seconds find-most-seconds; do
  [[ "${code[$name]:-}" =~ ^[0-9]+$ ]] || { echo "FAIL: $facts_program gives no $name"; exit 1; }
done
[ "${#blocks[@]}" -gt 0 ] || { echo "FAIL: $facts_program gives no shop-network"; exit 1; }
# The rule's rotation size, in MiB; every stanza the same.
sizes=$(awk '$1 == "maxsize" { print $2 }' "$logrotate_rule" | sort -u)
[[ "$sizes" =~ ^([0-9]+)M$ ]] || { echo "FAIL: $logrotate_rule: maxsize not one size in M: $sizes"; exit 1; }
code[log-mib]=${BASH_REMATCH[1]}
# The blocks as texts write them: prefixes of a whole address (::1) as the address alone.
want_blocks=()
want_addresses=()
for block in "${blocks[@]}"; do
  case $block in
    */32 | */128) want_addresses+=("${block%/*}") ;;
    *) want_blocks+=("$block") ;;
  esac
done
want_block_list=$(printf '%s\n' "${want_blocks[@]}" | sort -u | paste -sd ' ')

# paragraphs FILE: one line per paragraph, "LINE<tab>TEXT", white space collapsed.
paragraphs() {
  case $1 in
    *.[1-9]) roff_paragraphs "$1" ;;
    *.md) markdown_paragraphs "$1" ;;
    *.cpp | *.h) cpp_strings "$1" ;;
    *) echo "FAIL: $1: not a manual page, Markdown or C++" >&2; return 1 ;;
  esac | sed -E 's/\t/\x01/; s/[[:space:]]+/ /g; s/\x01 ?/\t/; s/ $//'
}

roff_paragraphs() {
  awk '
    function flush() { if (text != "") print start "\t" text; text = "" }
    function add(words) { if (text == "") start = FNR; text = text " " words }
    # The words of a macro line: quoted arguments whole; the alternating font macros (.BR and
    # the like) run their arguments together, as roff prints them.
    function macro_words(line,    name, rest, out, arg, joined) {
      name = line; sub(/[ \t].*/, "", name); rest = substr(line, length(name) + 1)
      joined = (length(name) == 3); out = ""
      while (rest != "") {
        sub(/^[ \t]+/, "", rest)
        if (rest == "") break
        if (substr(rest, 1, 1) == "\"") {
          rest = substr(rest, 2); arg = rest; sub(/".*/, "", arg); rest = substr(rest, length(arg) + 2)
        } else {
          arg = rest; sub(/[ \t].*/, "", arg); rest = substr(rest, length(arg) + 1)
        }
        out = out (out == "" || joined ? "" : " ") arg
      }
      return out
    }
    /^[.\x27]\\"/ { next }
    /^$/ || /^\.(PP|P|LP|TP|IP|HP|SH|SS|RS|RE)([ \t]|$)/ { flush(); next }
    /^\.(B|I|BR|RB|BI|IB|IR|RI)([ \t]|$)/ { add(macro_words($0)); next }
    /^\./ { next }
    { add($0) }
    END { flush() }' "$1" |
    sed -E 's/\\-/-/g; s/\\\(lq|\\\(rq/"/g; s/\\\(em/—/g; s/\\\(en/–/g; s/\\f[BIRP]//g;
            s/\\&//g; s/\\e/\\/g'
}

markdown_paragraphs() {
  awk '
    function flush() { if (text != "") print start "\t" text; text = "" }
    function add(words) { if (text == "") start = FNR; text = text " " words }
    /^```/ { flush(); code = !code; next }
    code { flush(); add($0); flush(); next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]*\|/ || /^#/ { flush(); add($0); flush(); next }
    /^[ \t]*([-*]|[0-9]+\.)[ \t]/ { flush() }
    { add($0) }
    END { flush() }' "$1" | sed -E 's/`//g; s/\*\*//g'
}

# Each string literal of a C++ file, adjacent ones joined (comments and character literals
# skipped), with \" and \\ read as the characters.
cpp_strings() {
  awk '
    { source = source $0 "\n" }
    END {
      n = length(source); line = 1; i = 1; text = ""; open = 0
      while (i <= n) {
        c = substr(source, i, 1); two = substr(source, i, 2)
        if (c == "\n") { line++; i++; continue }
        if (two == "//") { while (i <= n && substr(source, i, 1) != "\n") i++; continue }
        if (two == "/*") {
          i += 2
          while (i <= n && substr(source, i, 2) != "*/") { if (substr(source, i, 1) == "\n") line++; i++ }
          i += 2; continue
        }
        if (c == "\x27") {
          i++
          while (i <= n && substr(source, i, 1) != "\x27") i += (substr(source, i, 1) == "\\") ? 2 : 1
          i++; continue
        }
        if (c == "\"") {
          if (!open) { start = line; open = 1 }
          i++
          while (i <= n && (d = substr(source, i, 1)) != "\"") {
            if (d == "\\") { d = substr(source, i + 1, 1); i++ }
            text = text d; i++
          }
          i++; continue
        }
        if (c ~ /[ \t]/) { i++; continue }
        if (open) { print start "\t" text; text = ""; open = 0 }
        i++
      }
    }' "$1"
}

# block_of TOKEN: the block an address-block token names, as the code writes it; nothing for a
# token that is no block (a temperature such as 59.4/60, a host part left over).
block_of() {
  local token=$1 fields=() prefix bits low high count
  if [[ "$token" == *:* ]]; then  # IPv6, prefix/bits
    echo "${token,,}"
    return
  fi
  if [[ "$token" =~ ^([0-9.]+)/([0-9]+)$ ]]; then
    IFS=. read -r -a fields <<<"${BASH_REMATCH[1]}"
    bits=${BASH_REMATCH[2]}
  else  # 10.x.x.x, 172.16-31.x.x; a plain address (127.0.0.1) is no block
    [[ "$token" == *.x* ]] || return 0
    IFS=. read -r -a fields <<<"$token"
    bits=0
    local rest=()
    for prefix in "${fields[@]}"; do
      if [[ "$prefix" =~ ^([0-9]+)-([0-9]+)$ ]]; then
        low=${BASH_REMATCH[1]} high=${BASH_REMATCH[2]} count=$((high - low + 1))
        # A range of a power of two, aligned: so many bits fewer.
        [ "$count" -gt 0 ] && [ $((count & (count - 1))) -eq 0 ] && [ $((low % count)) -eq 0 ] ||
          return 0
        local free=0
        while [ $((1 << free)) -lt "$count" ]; do free=$((free + 1)); done
        bits=$((bits + 8 - free))
        rest+=("$low")
      elif [ "$prefix" = x ]; then
        rest+=(0)
      else
        [ "${#rest[@]}" -eq "$((bits / 8))" ] || return 0  # a number after an x or a range
        bits=$((bits + 8))
        rest+=("$prefix")
      fi
    done
    fields=("${rest[@]}")
  fi
  [ "${#fields[@]}" -le 4 ] && [ "$bits" -le 32 ] || return 0
  while [ "${#fields[@]}" -lt 4 ]; do fields+=(0); done
  local value=0 field
  for field in "${fields[@]}"; do
    [ "$((10#$field))" -le 255 ] || return 0
    value=$(((value << 8) | 10#$field))
  done
  # No bits set past the prefix: 59.4/6 is no block anyone writes.
  [ "$bits" -eq 32 ] || [ $((value & ((1 << (32 - bits)) - 1))) -eq 0 ] || return 0
  echo "$((10#${fields[0]})).$((10#${fields[1]})).$((10#${fields[2]})).$((10#${fields[3]}))/$bits"
}

readonly block_token='(^|[^0-9A-Za-z.:/_-])([0-9]{1,3}(\.[0-9]{1,3}){0,3}/[0-9]{1,3}|[0-9]{1,3}(\.([0-9]{1,3}(-[0-9]{1,3})?|x)){3}|[0-9a-fA-F]{0,4}(:[0-9a-fA-F]{0,4})*::?[0-9a-fA-F:]*/[0-9]{1,3})([^0-9A-Za-z/_-]|$)'
readonly series='([0-9]+)( seconds?)?, (then )?([0-9]+), ([0-9]+)[^0-9]+([0-9]+) seconds?'

stated_backoff=0 stated_find=0 stated_log=0 stated_blocks=0
check_paragraph() {  # check_paragraph WHERE TEXT
  local where=$1 text=$2 rest token block found=()
  local lower=${text,,}
  if [[ "$lower" == *"failed poll"* && "$lower" =~ [0-9]+\ seconds? ]]; then
    stated_backoff=$((stated_backoff + 1))
    local first=${code[first-backoff]}
    if [[ "$lower" =~ $series ]]; then
      local got="${BASH_REMATCH[1]}, ${BASH_REMATCH[4]}, ${BASH_REMATCH[5]} ... ${BASH_REMATCH[6]}"
      local want="$first, $((2 * first)), $((4 * first)) ... ${code[longest-backoff]}"
      [ "$got" = "$want" ] || fail "$where" "the wait after a failed poll: $got, the code's $want"
    else
      fail "$where" "speaks of the wait after a failed poll without its series ($first, $((2 * first)), ... up to ${code[longest-backoff]} seconds)"
    fi
  fi
  if [[ "$text" =~ (^|[^A-Za-z0-9-])-seconds([^A-Za-z-]|$) ]]; then
    rest=$lower
    while [[ "$rest" =~ ([0-9]+)\ by\ default|default:?\ ([0-9]+)([^0-9.]|$) ]]; do
      stated_find=$((stated_find + 1))
      token=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
      [ "$token" = "${code[find-default-seconds]}" ] ||
        fail "$where" "find's default time is ${code[find-default-seconds]} seconds, not $token"
      rest=${rest#*"${BASH_REMATCH[0]}"}
    done
    rest=$lower
    while [[ "$rest" =~ ([0-9]+)\ to\ ([0-9]+)\ seconds ]]; do
      token="${BASH_REMATCH[1]} to ${BASH_REMATCH[2]}"
      [ "$token" = "1 to ${code[find-most-seconds]}" ] ||
        fail "$where" "find's -seconds takes 1 to ${code[find-most-seconds]}, not $token"
      rest=${rest#*"${BASH_REMATCH[0]}"}
    done
  fi
  if [[ "$lower" == *logrotate* ]]; then
    rest=$text
    while [[ "$rest" =~ ([0-9][0-9.,]*)\ ?MiB ]]; do
      stated_log=$((stated_log + 1))
      [ "${BASH_REMATCH[1]}" = "${code[log-mib]}" ] ||
        fail "$where" "the log is rotated past ${code[log-mib]} MiB, not ${BASH_REMATCH[1]}"
      rest=${rest#*"${BASH_REMATCH[0]}"}
    done
  fi
  rest=$text
  while [[ "$rest" =~ $block_token ]]; do
    block=$(block_of "${BASH_REMATCH[2]}")
    [ -z "$block" ] || found+=("$block")
    rest=${rest#*"${BASH_REMATCH[2]}"}
  done
  if [ "${#found[@]}" -gt 0 ]; then
    stated_blocks=$((stated_blocks + 1))
    local got
    got=$(printf '%s\n' "${found[@]}" | sort -u | paste -sd ' ')
    [ "$got" = "$want_block_list" ] ||
      fail "$where" "the LAN rule's blocks are $want_block_list, not $got"
    local address
    for address in "${want_addresses[@]}"; do
      [[ "$text" =~ (^|[^0-9A-Za-z:])"$address"([^0-9A-Za-z:/]|$) ]] ||
        fail "$where" "the LAN rule's blocks leave out $address"
    done
  fi
}

for file in "$@"; do
  [ -r "$file" ] || { fail "$file" "cannot be read"; continue; }
  while IFS=$'\t' read -r line text; do
    check_paragraph "$(basename "$file"):$line" "$text"
  done < <(paragraphs "$file")
done

[ "$stated_backoff" -gt 0 ] || fail "the files" "none states the wait after a failed poll"
[ "$stated_find" -gt 0 ] || fail "the files" "none states find's default time"
[ "$stated_log" -gt 0 ] || fail "the files" "none states the log's rotation size"
[ "$stated_blocks" -gt 0 ] || fail "the files" "none states the LAN rule's address blocks"
if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "facts: $stated_backoff statement(s) of the wait after a failed poll, $stated_find of" \
  "find's default time, $stated_log of the log's rotation size, $stated_blocks of the LAN rule's" \
  "blocks: all as the code has them"
