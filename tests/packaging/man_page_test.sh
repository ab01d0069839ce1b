#!/usr/bin/env bash
# A manual page against the documentation's section on its program (docs/commands.md) and the
# program itself: the same command words, the same option names (dashes aside), and every option
# that the program's own usage text lists; and the page renders without a groff warning (as
# lintian checks it).
# Usage: man_page_test.sh DOC SECTION MANUAL_PAGE PROGRAM [ARGUMENT...]
#   SECTION: the title of the document's "## " section; ARGUMENTS: what makes PROGRAM print its
#   usage text, with a line "  -name ..." for each option.
set -euo pipefail
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
doc=$1
title=$2
page=$3
program=$4
shift 4
name=$(basename "$program")
command -v groff >/dev/null || { echo "FAIL: groff is not installed"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
same_lists() {  # same_lists A B: two sorted word lists, their difference shown when they differ
  if cmp -s "$tmp/$1" "$tmp/$2"; then return 0; fi
  diff "$tmp/$1" "$tmp/$2" | sed 's/^/    | /'
  return 1
}
# option_names: the names in lines of text, of words that start with one or two dashes and a
# lower-case letter after a space, a backtick, a quote, a bracket or a parenthesis.
option_names() {
  { grep -oE '(^|[ `[("])--?[a-z]([a-z-]*[a-z])?' || true; } | sed -E 's/^[ `[("]?-+//' |
    LC_ALL=C sort -u
}
# own_spans_only: the text less its code spans that run another of the project's programs
# (`quorvel-devsite --port 0`, perhaps over a line break): those options are that program's.
own_spans_only() {
  awk -v own="$name" '{ text = text $0 "\n" }
    END {
      while (match(text, /`quorvel-[a-z-]*[ \n][^`]*`/)) {
        span = substr(text, RSTART, RLENGTH)
        split(substr(span, 2), first, /[ \n]/)
        printf "%s%s", substr(text, 1, RSTART - 1), (first[1] == own ? span : "")
        text = substr(text, RSTART + RLENGTH)
      }
      printf "%s", text
    }'
}

# The document's section, and the command words of its code blocks' lines that start with the
# program's name.
awk -v title="## $title" '$0 == title { on = 1; next } /^## / { on = 0 } on' "$doc" >"$tmp/doc"
[ -s "$tmp/doc" ] || { echo "FAIL: $doc has no \"## $title\" section"; exit 1; }
awk -v own="$name" '/^```/ { code = !code; next } code && $1 == own && $2 ~ /^[a-z]+$/ { print $2 }' \
  "$tmp/doc" | LC_ALL=C sort -u >"$tmp/doc-words"
own_spans_only <"$tmp/doc" | option_names >"$tmp/doc-options"

# The page: command words are the bold tags of its COMMANDS section, or the subsections of its
# DESCRIPTION; options are written \-name in its SYNOPSIS and OPTIONS sections.
section() {  # section NAME...: the page's lines in those sections
  awk -v names=" $* " '/^\.SH / { name = $0; sub(/^\.SH "?/, "", name); sub(/"$/, "", name)
                                  on = index(names, " " name " ") > 0; next } on' "$page"
}
{
  section COMMANDS | awk 'tag && /^\.B / { print $2 } { tag = /^\.TP/ }'
  section DESCRIPTION | awk '/^\.SS / { print $2 }'
} | { grep -vx "$name" || true; } | LC_ALL=C sort -u >"$tmp/page-words"
section SYNOPSIS OPTIONS | sed 's/\\-/-/g' | option_names >"$tmp/page-options"

# The program's own usage text: "  -code string", "  -json" and so on.
"$program" "$@" >"$tmp/usage" 2>&1 || true
sed -En 's/^  -([a-z][a-z-]*)( .*)?$/\1/p' "$tmp/usage" | LC_ALL=C sort -u >"$tmp/program-options"

expect "the document names command words" test -s "$tmp/doc-words"
expect "the page names command words" test -s "$tmp/page-words"
expect "the program lists its options" test -s "$tmp/program-options"
expect "document and page: the same command words" same_lists doc-words page-words
expect "document and page: the same options" same_lists doc-options page-options
expect "the document names every option of the program" \
  test -z "$(LC_ALL=C comm -23 "$tmp/program-options" "$tmp/doc-options")"
expect "the page names every option of the program" \
  test -z "$(LC_ALL=C comm -23 "$tmp/program-options" "$tmp/page-options")"

# groff's warnings at the width man uses on an 80-column terminal, all of them enabled.
LC_ALL=C.UTF-8 groff -man -Tutf8 -rLL=78n -ww -z "$page" >"$tmp/groff" 2>&1 || true
expect "the page renders without a warning" test ! -s "$tmp/groff"
[ ! -s "$tmp/groff" ] || sed 's/^/    | /' "$tmp/groff"

finish "manual page"
