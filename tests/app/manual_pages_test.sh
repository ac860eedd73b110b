#!/usr/bin/env bash
# The manual pages as the build makes them: each renders with every groff
# warning on and none given, each option its program's usage text names is
# in its page, and each usage text names its page.
#
#   manual_pages_test.sh BUILD_DIR
set -euo pipefail
build=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The options a usage text names: --long ones and the program's /Switches.
options_of() { grep -oE '(^|[][ |])(--[a-z][a-z-]*|/[A-Z][A-Za-z]+)' | sed 's/^[][ |]//' | sort -u; }

check_page() {  # page usage-text
  local page=$1 usage=$2 file=$build/man/$1.gz name=${1%.*} section=${1##*.} warnings text option
  [[ -f $file ]] || { fail "no $file"; return; }
  warnings=$(zcat "$file" | groff -man -ww -z 2>&1) || fail "$page: groff failed"
  [[ -z $warnings ]] || fail "$page renders with warnings: $warnings"
  # Wide and unhyphenated, so that an option is never broken across lines.
  text=$(zcat "$file" | groff -man -Tascii -rLL=300n -rHY=0 -P-cbou 2>/dev/null)
  [[ $usage == *"$name($section)"* ]] || fail "the usage of $name does not name $name($section): $usage"
  [[ -n $(options_of <<<"$usage") ]] || fail "no option found in the usage of $name: $usage"
  while read -r option; do
    grep -qF -- "$option" <<<"$text" || fail "$page does not describe $option of the usage"
  done < <(options_of <<<"$usage")
}

check_page tarnwick.1 "$("$build/Quorvane/ui/tarnwick" --help)"
# A wrong argument prints the usage (before any root check).
check_page palvexdrv.8 "$("$build/PalvexDrv/host/palvexdrv" --no-such-option 2>&1 || true)"

[[ $failures -eq 0 ]] || exit 1
echo "every case passed"
