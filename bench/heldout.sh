# Sourced by the benchmarks that drive the server on held-out files
# (bench/e2e.sh, bench/typing.sh): chooses the demo model and its held-out
# files the same way for both.
#
#   choose_heldout [--lang java|javascript] [--jdk] [other arguments]
#
# sets lang, model (the demo model folder) and heldout (the folder of
# held-out files), and rest (an array of the other arguments); exits with
# status 2 for another language. Expects root (the source tree) and build
# (the build folder).
#
# Java, by default: a fixed sample of the held-out projects of the Java corpus
# (tools/train/heldout_sample.py: each held-out package's files in the order
# of a hash of their paths, up to 20 kB); the corpus is build/corpus/java
# (VELLPORT_E2E_CORPUS names another), fetched by scripts/fetch-corpus.sh when
# it is missing; only the packages the model's TRAINING.txt held out are
# taken. --jdk takes the JDK's held-out files of the demo model instead (so
# does the default when the corpus cannot be had).
#
# With --lang javascript: the JavaScript model on the same kind of sample of
# the packages of the JavaScript corpus that its TRAINING.txt held out (up to
# 20 kB of each, so that a package of many small files, such as a compiler's
# test fixtures, weighs no more than another), copied to
# build/e2e-js-heldout/KEY/, KEY a hash of the list, the record and the
# sampler; the corpus is VELLPORT_JS_CORPUS, default build/corpus/javascript,
# fetched when missing.
# Copies the files of CORPUS listed on standard input (paths relative to it)
# into DEST, made aside and moved in whole, so that benchmarks started side
# by side never read or clobber a half-made sample.
copy_sample() {
  local corpus="$1" dest="$2" tmp
  mkdir -p "$(dirname "$dest")"
  tmp="$(mktemp -d "$dest.tmp.XXXXXX")"
  (cd "$corpus" && tar cf - -T -) | (cd "$tmp" && tar xf -)
  mv -T "$tmp" "$dest" 2>/dev/null || rm -rf "$tmp"
}

# Prints BASE/KEY, the sample of CORPUS's held-out files (its
# heldout-files.txt) that tools/train/heldout_sample.py takes: up to 20 kB of
# each package the model's RECORD (its TRAINING.txt) held out, made there once;
# KEY is a hash of the list, the record and the sampler. Fails, leaving no
# sample behind, when the sampler does.
package_sample() {
  local corpus="$1" base="$2" record="$3" sample list
  sample="$base/$(cat "$corpus/heldout-files.txt" "$record" "$root/tools/train/heldout_sample.py" |
    sha256sum | cut -c1-16)"
  if [ ! -d "$sample" ]; then
    list="$(mktemp)"
    if ! (cd "$corpus" && /usr/bin/python3 "$root/tools/train/heldout_sample.py" 20000 "$record" \
            <heldout-files.txt) >"$list"; then
      rm -f "$list"
      return 1
    fi
    copy_sample "$corpus" "$sample" <"$list"
    rm -f "$list"
  fi
  echo "$sample"
}

choose_heldout() {
  lang=java
  if [ "${1:-}" = --lang ]; then
    lang="${2:-}"
    shift 2 || true
  fi
  case "$lang" in
    java)
      model="$("$root/scripts/build-demo-model.sh")"
      heldout="$model/heldout"
      if [ "${1:-}" = --jdk ]; then
        shift
      else
        local corpus="${VELLPORT_E2E_CORPUS:-$build/corpus/java}"
        if [ ! -f "$corpus/heldout-files.txt" ] && [ -z "${VELLPORT_E2E_CORPUS:-}" ]; then
          "$root/scripts/fetch-corpus.sh" java "$corpus" >&2 || true
        fi
        if [ -f "$corpus/heldout-files.txt" ]; then
          heldout="$(package_sample "$corpus" "$build/e2e-heldout" "$root/tools/demo_model/trained/TRAINING.txt")/heldout"
          echo "heldout: $(find "$heldout" -type f | wc -l) files of $(ls "$heldout" | wc -l) held-out packages of $corpus" >&2
        else
          echo "heldout: no corpus at $corpus; the JDK's held-out files instead" >&2
        fi
      fi
      ;;
    javascript)
      model="$("$root/scripts/build-demo-model.sh" --lang javascript)"
      local corpus="${VELLPORT_JS_CORPUS:-$build/corpus/javascript}"
      if [ ! -f "$corpus/summary.txt" ]; then "$root/scripts/fetch-corpus.sh" javascript "$corpus" >&2; fi
      heldout="$(package_sample "$corpus" "$build/e2e-js-heldout" "$root/tools/demo_model/trained-js/TRAINING.txt")"
      ;;
    *) echo "usage: $(basename "$0") [--lang java|javascript] [--jdk] [arguments]" >&2; exit 2 ;;
  esac
  rest=("$@")
}
