#!/usr/bin/env bash
# Fetches a corpus of many projects' sources from Debian's source packages.
#
#   scripts/fetch-corpus.sh java|javascript [OUT]
#
# The packages are those of tools/train/corpus/LANGUAGE-source-packages.txt,
# taken from the top (tools/train/fetch_corpus.py says what is kept, dropped
# and held out). OUT defaults to build/corpus/LANGUAGE; the downloaded source
# packages are kept in VELLPORT_CORPUS_DOWNLOADS (default build/corpus/downloads),
# so a second run, or a run for the other language, fetches nothing twice.
# VELLPORT_CORPUS_MB, VELLPORT_CORPUS_CAP_KB and VELLPORT_FETCH_JOBS set the
# size, the cap per package and the parallel fetches; the sizes default to
# those of the shipped models' corpora (Java 128 MB, at most 170 kB of a
# package; JavaScript 96 MB, at most 400 kB: its packages are smaller, so a
# larger cap comes near the size within the list).
#
# By default the packages take the roles (trained on, held out, skipped) that
# the shipped model's TRAINING.txt gives them (tools/demo_model/trained/ or
# trained-js/), so that the corpus is the one it was trained on and its
# held-out packages are those it never saw, whichever fetches fail or succeed
# today; VELLPORT_CORPUS_ROLES names another record, or, empty, makes a new
# split (every tenth package taken held out) for a new model.
#
# apt-get runs with a private state under build/corpus/apt: a deb-src entry
# for bookworm main with the URIs of the machine's own Debian entries, its own
# package lists and cache, so the machine's apt configuration stays as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
lang="${1:-}"
case "$lang" in java | javascript) ;; *) echo "usage: fetch-corpus.sh java|javascript [OUT]" >&2; exit 2 ;; esac
build="${VELLPORT_BUILD_DIR:-$root/build}"
out="${2:-$build/corpus/$lang}"
downloads="${VELLPORT_CORPUS_DOWNLOADS:-$build/corpus/downloads}"
apt="$build/corpus/apt"
list="$root/tools/train/corpus/$lang-source-packages.txt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$downloads" "$(dirname "$out")"

# The URIs of the machine's Debian archive entries that serve bookworm (deb822
# and one-line forms).
uris="$(
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      awk 'BEGIN{RS=""; FS="\n"}
        { u=""; s=""; for (i=1;i<=NF;i++) { if ($i ~ /^URIs:/) u=$i; if ($i ~ /^Suites:/) s=$i }
          if (s ~ /[ \t]bookworm([ \t]|$)/) { sub(/^URIs:[ \t]*/, "", u); print u } }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 ~ /^deb(-src)?$/ { i=2; if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i+1) == "bookworm") print $i }' "$f"
    done
  } | tr ' ' '\n' | grep -E '^https?://' | awk '!seen[$0]++'
)"
[ -n "$uris" ] || { echo "fetch-corpus: no apt source for bookworm found in /etc/apt" >&2; exit 1; }
{
  echo "Types: deb-src"
  echo "URIs: $(echo $uris)"
  echo "Suites: bookworm"
  echo "Components: main"
  echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
} >"$apt/sources.sources"
opts=(-o "Dir::Etc::sourcelist=$apt/sources.sources" -o "Dir::Etc::sourceparts=$apt/parts"
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
echo "fetch-corpus: reading the source package lists ($(echo $uris))" >&2
# Two runs at once (one for each language) take turns at the lists.
flock "$apt/update.lock" apt-get -qq "${opts[@]}" update >&2
if [ "$lang" = java ]; then mb=128 cap_kb=170 trained=trained; else mb=96 cap_kb=400 trained=trained-js; fi
record="$root/tools/demo_model/$trained/TRAINING.txt"
[ -f "$record" ] || record=""
export VELLPORT_CORPUS_MB="${VELLPORT_CORPUS_MB:-$mb}" VELLPORT_CORPUS_CAP_KB="${VELLPORT_CORPUS_CAP_KB:-$cap_kb}"
export VELLPORT_CORPUS_ROLES="${VELLPORT_CORPUS_ROLES-$record}"
exec /usr/bin/python3 "$root/tools/train/fetch_corpus.py" "$lang" "$list" "$downloads" "$out" "${opts[@]}"
