#!/usr/bin/env bash
# The built man page of velmora-dictate has the sections a user looks for
# beside the options.
#
#   man_page_sections.sh velmora-dictate.1.gz
set -euo pipefail
page=$(zcat "$1")
for section in OPTIONS "EXIT STATUS" OUTPUT ENVIRONMENT FILES EXAMPLES; do
  grep -Eqx "\.SH \"?$section\"?" <<<"$page" || { echo "FAIL: no section $section in $1"; exit 1; }
done
echo "PASS"
