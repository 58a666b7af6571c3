#!/bin/sh
# bilevelize-folder --hosts against hosts that are broken, through a stand-in for ssh given as
# PARALLEL_SSH, which runs each "host" on this machine with a PATH and a temporary folder of its
# own. Each broken host has its own bilevelize-folder on its PATH (the built one behind a
# wrapper) or its own way of failing a login:
#   forge   answers every record with results that are not the image's, and for images of
#           other batches
#   garbage prints lines that look like answers of an old form, never one of this run
#   huge    answers with lines of hundreds of megabytes
#   flaky   drops its first logins after the check
#   dying   ends in the middle of an answer
#   full    a temporary folder with room for GNU parallel's scripts but not for an image (a small
#           tmpfs nearly filled where one can be mounted, else a file size limit of 8 KiB)
#   other   another build of the same version
#   slow    waits before it serves, so that the command can be stopped while sessions run
# and good1, good2, healthy. Checks that nothing but the tool's own result is ever saved, that
# each broken host costs at most a bounded amount of memory and ends in lines that name it, that
# what a host could not take or did not answer still comes out right through the others, that
# standard error stays empty on a run that succeeds (a 25 MB page among them), that a tree with
# -r, --resume and the progress line work over the hosts as here, that every hosts line is
# escaped by the folder's rule, and that a stopped run leaves no process and nothing on the
# hosts (nor of its sessions' pipes here), puts in place what came back and is then finished by
# --resume.
#   Usage: broken_hosts_test.sh <bilevelize-folder> <bilevelize> <make_fuzz_seeds>
# Exits 77 (skipped) where GNU parallel or perl is missing (scripts/setup.sh hosts).
set -eu
folder_command=$1 tool=$2 seeds=$3
. "$(dirname "$0")/folder_cases.sh"
skip() { echo "SKIP: $*"; exit 77; }
for command in parallel perl timeout /usr/bin/time; do
  command -v "$command" >/dev/null || skip "no $command on the PATH (scripts/setup.sh hosts)"
done

work=$(mktemp -d)
mounted=""
trap '[ -z "$mounted" ] || umount "$mounted" 2>/dev/null || true; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export TMPDIR="$work/here-tmp" PARALLEL_HOME="$work/parallel-home"
mkdir "$TMPDIR"

# The stand-in for ssh: skips ssh's options, takes the host, runs the command with the host's
# PATH and temporary folder and a login's SHELL; "flaky" fails its second and third logins as a dropped connection.
cat >"$work/ssh" <<'STANDIN'
#!/bin/sh
while [ $# -gt 0 ]; do
  case $1 in
    -o | -F | -p | -l | -i | -S | -O | -c | -m | -E | -b | -e) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=$1
shift
[ "${1-}" != -- ] || shift
home=$(dirname "$0")/hosts/$host
[ -d "$home" ] || { printf 'ssh: Could not resolve hostname %s\n' "$host" >&2; exit 255; }
echo "$*" >>"$home/logins"
if [ "$host" = flaky ]; then
  logins=$(wc -l <"$home/logins")
  [ "$logins" -ne 2 ] && [ "$logins" -ne 3 ] || { echo "Connection reset" >&2; exit 255; }
fi
# A login sets SHELL, which GNU parallel's remote side runs its job with, whatever the caller had.
export PATH="$home/bin:$(dirname "$0")/system-bin" TMPDIR="$home/tmp" SHELL=/bin/sh
exec /bin/sh -c "$*"
STANDIN
chmod +x "$work/ssh"
export PARALLEL_SSH="$work/ssh"
mkdir "$work/system-bin"
for command in perl nproc rm sh cat head sleep; do
  ln -s "$(command -v "$command")" "$work/system-bin/"
done

# A forged result: the tool's own for an image of another size, 3 x 5 pixels.
mkdir "$work/seeds" "$work/other-size"
"$seeds" "$work/seeds" >/dev/null
printf 'P5\n3 5\n255\n0123456789abcde' >"$work/other-size/page.pgm"
(cd "$work/other-size" && "$tool" page.pgm >/dev/null && mv filtered.tif "$work/forged.tif")
export FORGED_TIFF="$work/forged.tif"

# What the broken hosts read their records with: next_record gives the next record's token and
# index, its image read past, or nothing at the end.
cat >"$work/records.pl" <<'RECORDS'
sub next_record {
  my $head = "";
  for (my $spaces = 0; $spaces < 4;) {
    my $byte = getc(STDIN);
    return () unless defined $byte;
    $head .= $byte;
    $spaces++ if $byte eq " ";
  }
  my ($token, $index, $name, $size) = split / /, $head;
  read(STDIN, my $image, $size);
  getc(STDIN);
  return ($token, $index);
}
1;
RECORDS
export RECORDS="$work/records.pl"

# add_host <name> [<wrapper body>]: a host whose bilevelize-folder is the built one, or a wrapper
# that gives the built one's --version and does <wrapper body> for --serve (REAL names the built
# one).
add_host() {
  home=$work/hosts/$1
  mkdir -p "$home/bin" "$home/tmp"
  ln -s "$tool" "$home/bin/bilevelize"
  if [ $# -eq 1 ]; then
    ln -s "$folder_command" "$home/bin/bilevelize-folder"
    return
  fi
  {
    echo '#!/bin/sh'
    echo "REAL='$folder_command'"
    echo '[ "$1" != --version ] || exec "$REAL" --version'
    echo "$2"
  } >"$home/bin/bilevelize-folder"
  chmod +x "$home/bin/bilevelize-folder"
}
add_host good1
add_host good2
add_host flaky
add_host forge 'exec perl -MMIME::Base64 -e '\''
  open(my $f, "<", $ENV{FORGED_TIFF}) or die; binmode $f; local $/; my $tiff = <$f>; $/ = "\n";
  my $line = unpack("H*", "threshold=7");
  require $ENV{RECORDS};
  my @tokens;
  while (my ($token, $index) = next_record()) {
    my @results = ("NOT A TIFF AT ALL", $tiff, $tiff, substr($tiff, 0, length($tiff) / 2));
    my $result = $results[$index % 4];
    my $said = $index % 4 == 1 ? unpack("H*", "Saved.") : $line;
    print "#$token $index S $said ", length($result), " ", encode_base64($result, ""), "\n";
    print "#$token $index F ", unpack("H*", "threshold=7"), " 0 \n";
    push @tokens, $token;
  }
  # Then answers for the images of every batch, under each token it saw and under none.
  for my $token (@tokens) {
    my ($run, $batch, $secret) = split /-/, $token;
    for my $other (0 .. 40) {
      for my $image (0 .. 40) {
        print "#$run-$other-$secret $image F ", unpack("H*", "Unsupported color mode."), " 0 \n";
        print "#$run-$other-0 $image S ", unpack("H*", "threshold=7"), " 1 QQ==\n";
      }
    }
  }'\'
add_host garbage 'exec perl -e '\''
  while (<STDIN>) { print "banner\n#1:S:00:1:QQ==\n#0 S 00 1 QQ==\nthreshold=7\n" }'\'
add_host huge 'exec perl -e '\''
  require $ENV{RECORDS};
  my $n = 0;
  while (my ($token, $index) = next_record()) {
    my $line = unpack("H*", "threshold=7");
    my $kind = $n++ % 3;
    my $block = "A" x (1 << 20);
    if ($kind == 0) { print "#$token $index S $line 99999999999 "; print $block for 1 .. 150 }
    elsif ($kind == 1) { print "#$token $index S $line 3 "; print $block for 1 .. 150 }
    else { print "#$token $index F "; print "61" x (1 << 19) for 1 .. 150 }
    print "\n";
  }'\'
add_host dying '"$REAL" "$@" | head -c 1500; exit 1'
add_host other 'exit 0'
printf '#!/bin/sh\necho "bilevelize-folder 1.0.0 build another"\n' >"$work/hosts/other/bin/bilevelize-folder"
add_host slow ': >"$TMPDIR/../serving"; sleep 6; exec "$REAL" "$@"'
add_host full 'exec "$REAL" "$@"'
if [ "$(id -u)" -eq 0 ] && mount -t tmpfs -o size=64k tmpfs "$work/hosts/full/tmp" 2>/dev/null; then
  mounted="$work/hosts/full/tmp"
  # Filled but for room for GNU parallel's small scripts, none for an image.
  head -c 40960 /dev/zero >"$mounted/filler"
  echo "full: a tmpfs of 64 KiB with 24 KiB free"
else
  add_host_limit='ulimit -f 16; exec "$REAL" "$@"'
  rm "$work/hosts/full/bin/bilevelize-folder"
  rm -r "$work/hosts/full"
  add_host full "$add_host_limit"
  echo "full: a file size limit of 8 KiB (no tmpfs here)"
fi

make_awkward_folder "$work/in" "$work/seeds"
failed=$(expected_run "$work/in" "$tool" "$work/expected")
images=$(wc -l <"$work/expected/lines")
count_line="bilevelize-folder: $failed of $images images failed; 2 entries passed over: 1 folder, 1 link to a folder"

# run_folder <folder> <name> <hosts>: <folder> over <hosts> into $work/<name>, with its lines
# (sorted), standard error, status and most memory (KiB) in $work/<name>.*.
run_folder() {
  status=0
  /usr/bin/time -f %M -o "$work/$2.memory" timeout 300 \
    "$folder_command" --hosts "$3" "$1" "$work/$2" >"$work/$2.printed" 2>"$work/$2.errors" ||
    status=$?
  LC_ALL=C sort "$work/$2.printed" >"$work/$2.lines"
  echo "$status" >"$work/$2.status"
}
# run <name> <hosts>: the awkward folder so.
run() { run_folder "$work/in" "$@"; }
# same_as_here <name>: lines, results, status and count as the tool run here gives them.
same_as_here() {
  cmp -s "$work/$1.lines" "$work/expected/lines" ||
    fail "$1: lines differ: $(diff "$work/expected/lines" "$work/$1.lines" || true)"
  same_results "$work/expected/results" "$work/$1" || fail "$1: results differ from the tool's"
  [ "$(cat "$work/$1.status")" -eq 1 ] || fail "$1: exit status $(cat "$work/$1.status")"
  grep -qxF "$count_line" "$work/$1.errors" || fail "$1: standard error: $(cat "$work/$1.errors")"
}
# only_own_results <name>: every result saved is the tool's own for its image, byte for byte.
only_own_results() {
  for result in "$work/$1"/*; do
    [ -e "$result" ] || continue
    cmp -s "$result" "$work/expected/results/$(basename "$result")" ||
      fail "$1: $(basename "$result") is not the tool's result"
  done
}
# hosts_left_clean: nothing left in any host's temporary folder, nor of the sessions' pipes in
# this machine's.
hosts_left_clean() {
  left=$(find "$work/hosts"/*/tmp -mindepth 1 ! -name filler | head -n 5)
  [ -z "$left" ] || fail "$1: left on the hosts: $left"
  left=$(find "$TMPDIR" -mindepth 1 -name 'bilevelize-*' | head -n 5)
  [ -z "$left" ] || fail "$1: left here: $left"
}
# lines_name <name> <text>...: the run failed, with a line that holds each <text>, and saved
# nothing but the tool's own results.
lines_name() {
  name=$1
  shift
  [ "$(cat "$work/$name.status")" -eq 1 ] || fail "$name: exit status $(cat "$work/$name.status")"
  for text in "$@"; do
    grep -qF "$text" "$work/$name.lines" || fail "$name: no line says '$text': $(cat "$work/$name.lines")"
  done
  only_own_results "$name"
}
# no_result_counted <name>: no image of the run got a result.
no_result_counted() {
  ! grep -q ': threshold=' "$work/$1.lines" || fail "$1: a result counted: $(cat "$work/$1.lines")"
}

# processes_of_the_run: each process that runs on a host (its environment names the host's
# folder) or is GNU parallel or the stand-in for ssh (its command line names the stand-in).
processes_of_the_run() {
  for process in /proc/[0-9]*; do
    if grep -qsF "$work/hosts/" "$process/environ" || grep -qsF "$work/ssh" "$process/cmdline"; then
      echo "$(basename "$process"): $(tr '\0' ' ' <"$process/cmdline" 2>/dev/null || true)"
    fi
  done
}

# The serving side answers every record, a malformed one too, and makes nothing outside its
# temporary folder: names with "..", absolute names, CRLF, bad hex, a size that is not the
# image's, missing fields; a name with subfolders is run under that name.
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
page_size=$(wc -c <"$work/seeds/grey.png")
mkdir -p "$work/serve-tmp" "$work/serve-outside"
{
  printf '0-0-a 0 %s %s ' "$(hex scans/grey.png)" "$page_size"
  cat "$work/seeds/grey.png"
  echo
  printf '0-0-a 1 %s 3 ABC\n' "$(hex ../serve-outside/escaped.png)"
  printf '0-0-a 2 %s 3 ABC\n' "$(hex "$work/serve-outside/absolute.png")"
  printf '0-0-a 3 %s 3 ABC\r\n' "$(hex crlf.png)"
  printf '0-0-a 4 6g6g 3 ABC\n'
  printf '0-0-a 5 %s\n' "$(hex fields.png)"
  printf 'not a record\n'
  # Its stated size runs past the end: the last record, as it takes what follows it.
  printf '0-0-a 6 %s 9 ABC' "$(hex cut.png)"
} >"$work/records"
TMPDIR="$work/serve-tmp" timeout 120 "$folder_command" --serve 2 <"$work/records" >"$work/answers" ||
  fail "serve: exit status $?"
perl -ne '
  my ($token, $index, $kind, $line) = /^#(\S+) (\S+) (\S) ([0-9a-f]*) / or die "not an answer: $_";
  print "$index $kind ", pack("H*", $line), "\n"' "$work/answers" | LC_ALL=C sort >"$work/answered"
cat >"$work/answered-expected" <<ANSWERS
- M a record without its token
0 S threshold=$(cd "$work/seeds" && "$tool" grey.png | sed -n 's/^threshold=//p')
1 M a record whose name is not a relative name in hex
2 M a record whose name is not a relative name in hex
3 M a record whose image is not its size and then a newline
4 M a record whose name is not a relative name in hex
5 M a record whose name is not a relative name in hex
6 M a record whose image is not its size and then a newline
ANSWERS
rm -f "$work/seeds/filtered.tif"
cmp -s "$work/answered" "$work/answered-expected" ||
  fail "serve: answers: $(diff "$work/answered-expected" "$work/answered" || true)"
[ -z "$(find "$work/serve-tmp" "$work/serve-outside" -mindepth 1)" ] ||
  fail "serve: left: $(find "$work/serve-tmp" "$work/serve-outside" -mindepth 1)"

# A host that cannot be trusted gets nothing saved, and the lines name it and what was wrong.
run forged forge
no_result_counted forged
refused='Not thresholded: host "forge" sent an answer that is refused:'
lines_name forged "$refused a result that is not a TIFF" "$refused a line that the tool does not print" \
  "$refused a result of 3 x 5 pixels for an image of"
run garbage garbage
no_result_counted garbage
lines_name garbage 'Not thresholded: no host sent its result back (host "garbage": its session ended without an answer for it).'
run huge huge
no_result_counted huge
lines_name huge 'Not thresholded: host "huge" sent an answer that is refused: an answer longer than a result of this image can be.' \
  'Not thresholded: no host sent its result back (host "huge": it sent an answer'
# Lines of 150 MiB cost the command no more than a small part of one.
memory=$(tail -n 1 "$work/huge.memory")
[ "$memory" -lt 100000 ] || fail "huge: the command took $memory KiB"
# A host that dies in the middle of an answer: what it answered in full counts, what it cut does not.
run died dying
lines_name died 'Not thresholded: no host sent its result back (host "dying": it sent an answer cut short).'

# Beside a healthy host, a forger's answers never count for the healthy host's images, and
# what a dying host left unanswered goes to the healthy one.
run forged-and-good forge,good1
only_own_results forged-and-good
grep -q ': threshold=' "$work/forged-and-good.lines" || fail "forge,good1: good1's results lost"
run dying-and-good dying,good1
same_as_here dying-and-good

# A dropped login is tried again, and a full host's images go to another host, or are run here.
run flaky flaky
same_as_here flaky
# pages of 90 KB each, which a full host cannot take
mkdir "$work/mid"
for page in 1 2 3 4 5; do
  { printf 'P5\n300 300\n255\n'; head -c 90000 /dev/urandom; } >"$work/mid/page$page.pgm"
done
"$folder_command" "$work/mid" "$work/mid-here" >"$work/mid-here.printed"
LC_ALL=C sort "$work/mid-here.printed" >"$work/mid-here.lines"
# same_as_mid_here <name>: lines, results and status as the run of the pages here.
same_as_mid_here() {
  cmp -s "$work/$1.lines" "$work/mid-here.lines" ||
    fail "$1: lines differ: $(diff "$work/mid-here.lines" "$work/$1.lines" || true)"
  same_results "$work/mid-here" "$work/$1" || fail "$1: results differ from a run here"
  [ "$(cat "$work/$1.status")" -eq 0 ] || fail "$1: exit status $(cat "$work/$1.status")"
}
for hosts in full,good1 full; do
  run_folder "$work/mid" "full-$hosts" "$hosts"
  same_as_mid_here "full-$hosts"
  grep -q '^bilevelize-folder: host "full" could not take [0-9]* images ("could not keep the image in its temporary folder: ' \
    "$work/full-$hosts.errors" || fail "$hosts: $(cat "$work/full-$hosts.errors")"
done

# Another build is named before any image is sent.
before=$(wc -l <"$work/hosts/good1/logins")
run other other,good1
[ "$(cat "$work/other.status")" -eq 1 ] && [ ! -s "$work/other.printed" ] ||
  fail "other: status $(cat "$work/other.status"), $(cat "$work/other.printed")"
grep -q '^bilevelize-folder: host "other" cannot take the job: its bilevelize-folder is not this build' \
  "$work/other.errors" || fail "other: $(cat "$work/other.errors")"
[ "$(wc -l <"$work/hosts/good1/logins")" -eq $((before + 1)) ] || fail "other: images were sent"
hosts_left_clean "broken hosts"

# A host's line follows the folder's escaping rule too: a backslash in its name, or in what ssh
# said, is written as \134, so that it cannot pass for an escaped byte.
status=0
"$folder_command" --hosts 'no\012where' "$work/in" "$work/unsent" >/dev/null 2>"$work/unsent.errors" ||
  status=$?
[ "$status" -eq 1 ] && grep -qxF 'bilevelize-folder: host "no\134012where" cannot take the job: ssh ended with status 255: ssh: Could not resolve hostname no\134012where' \
  "$work/unsent.errors" || fail "escaped host: status $status: $(cat -v "$work/unsent.errors")"

# A run of large and small pages that all succeed leaves standard error empty, and what a
# killed run left in a host's temporary folder is removed by its next session, what one left
# here by the next run; a folder that a live run locks, or one just made, stays.
mkdir "$work/pages"
cp "$work/seeds/grey.png" "$work/seeds/grey.bmp" "$work/pages/"
{
  printf 'P5\n5000 5000\n255\n'
  head -c 25000000 /dev/urandom
} >"$work/pages/large.pgm"
mkdir -p "$work/hosts/good2/tmp/bilevelize-serve.abandoned/images"
: >"$work/hosts/good2/tmp/bilevelize-serve.abandoned/images/page.png"
mkdir "$TMPDIR/bilevelize-batches.abandoned" "$TMPDIR/bilevelize-links.abandoned" \
  "$TMPDIR/bilevelize-links.held" "$TMPDIR/bilevelize-batches.just-made"
mkfifo "$TMPDIR/bilevelize-batches.abandoned/1"
: >"$TMPDIR/bilevelize-links.abandoned/socket"
touch -d '1 hour ago' "$work/hosts/good2/tmp/bilevelize-serve.abandoned" \
  "$TMPDIR/bilevelize-batches.abandoned" "$TMPDIR/bilevelize-links.abandoned" \
  "$TMPDIR/bilevelize-links.held"
exec 9<"$TMPDIR/bilevelize-links.held"
flock -n 9 || fail "large: cannot lock a folder as a live run does"
status=0
timeout 300 "$folder_command" --hosts good1,good2 "$work/pages" "$work/large" \
  >"$work/large.printed" 2>"$work/large.errors" || status=$?
exec 9<&-
[ -d "$TMPDIR/bilevelize-links.held" ] && [ -d "$TMPDIR/bilevelize-batches.just-made" ] ||
  fail "large: removed here: $(ls "$TMPDIR")"
rmdir "$TMPDIR/bilevelize-links.held" "$TMPDIR/bilevelize-batches.just-made"
[ "$status" -eq 0 ] || fail "large: exit status $status: $(cat "$work/large.printed")"
[ ! -s "$work/large.errors" ] || fail "large: standard error: $(cat "$work/large.errors")"
[ "$(grep -c ': threshold=' "$work/large.printed")" -eq 3 ] ||
  fail "large: $(cat "$work/large.printed")"
"$folder_command" "$work/pages" "$work/large-here" >/dev/null
same_results "$work/large-here" "$work/large" || fail "large: results differ from a run here"
hosts_left_clean "large"

# A tree with -r (subfolders two deep, awkward names in each, links to folders not followed):
# over the hosts, the lines and the output tree of -r run here, and the hosts left clean.
cp -RP "$work/in" "$work/tree"
mkdir "$work/tree/box"
cp -RP "$work/in" "$work/tree/box/folder with \\ and
a newline"
# A name too long for its result, refused as here.
cp "$work/seeds/grey.png" "$work/tree/box/$(printf 'p%.0s' $(seq 252))"
"$folder_command" -r "$work/tree" "$work/tree-here" 2>"$work/tree-here.errors" |
  LC_ALL=C sort >"$work/tree-here.lines" || true
grep -q '^box/folder with \\134 and\\012a newline/subfolder/inside.png: threshold=' \
  "$work/tree-here.lines" || fail "tree here: $(cat "$work/tree-here.lines")"
status=0
timeout 300 "$folder_command" --hosts good1,good2 -r "$work/tree" "$work/tree-hosts" \
  2>"$work/tree-hosts.errors" | LC_ALL=C sort >"$work/tree-hosts.lines" || status=$?
cmp -s "$work/tree-here.lines" "$work/tree-hosts.lines" ||
  fail "tree: lines differ: $(diff "$work/tree-here.lines" "$work/tree-hosts.lines" || true)"
diff -r "$work/tree-here" "$work/tree-hosts" >/dev/null ||
  fail "tree: the output trees differ: $(diff -r "$work/tree-here" "$work/tree-hosts" || true)"
cmp -s "$work/tree-here.errors" "$work/tree-hosts.errors" ||
  fail "tree: standard error: $(cat "$work/tree-hosts.errors")"
hosts_left_clean "tree"

# Once every result is in place, --resume over the hosts sends nothing: each image is skipped.
before=$(cat "$work/hosts"/*/logins | wc -l)
timeout 300 "$folder_command" --hosts good1,good2 -r --resume "$work/tree" "$work/tree-hosts" \
  >"$work/resumed-all.printed" 2>"$work/resumed-all.errors" || true
placed=$(grep -c ': threshold=' "$work/tree-here.lines")
[ "$(grep -c ': Skipped: its result is already in place.$' "$work/resumed-all.printed")" \
  -eq "$placed" ] || fail "resumed: $(cat "$work/resumed-all.printed")"
grep -qF "$placed of $(wc -l <"$work/tree-here.lines") images skipped, already done" \
  "$work/resumed-all.errors" || fail "resumed: standard error: $(cat "$work/resumed-all.errors")"
diff -r "$work/tree-here" "$work/tree-hosts" >/dev/null || fail "resumed: the output tree changed"

# On a terminal, and only there, the progress line over the hosts; the lines are as ever.
if command -v script >/dev/null; then
  script -qfec "\"$folder_command\" --hosts good1,good2 \"$work/pages\" \"$work/progress\" \
    >\"$work/progress.printed\"" "$work/terminal" >/dev/null 2>&1 </dev/null || true
  shows_one_progress_line "$work/terminal" 3 ||
    fail "progress line: the terminal showed $(cat -v "$work/terminal")"
  [ "$(grep -c ': threshold=' "$work/progress.printed")" -eq 3 ] ||
    fail "progress line: printed $(cat "$work/progress.printed")"
fi

# Stopped with SIGTERM while sessions run, the command ends GNU parallel and every session: no
# process of the run is left, none starts later, and the hosts are left clean. What came back is
# put in place with its line, nothing else is left, standard error counts what was not done, and
# the status is SIGTERM's; --resume then ends with the output tree of one run from the start.
timeout 300 "$folder_command" --hosts slow,good1 -r "$work/tree" "$work/stopped" 2 \
  >"$work/stopped.printed" 2>"$work/stopped.errors" &
# Once a session of slow's is serving (GNU parallel's wrapper on the host has removed its script)
# and a result of good1's waits here to be put in place.
serving_with_a_result_waiting() {
  [ -e "$work/hosts/slow/serving" ] && [ -n "$(temporaries_in "$work/stopped")" ]
}
signal_when TERM $! serving_with_a_result_waiting
[ "$status" -eq 143 ] ||
  fail "stopped: exit status $status, expected 143 (SIGTERM): $(cat "$work/stopped.errors")"
logins=$(cat "$work/hosts"/*/logins | wc -l)
left=$(left_after 300 processes_of_the_run)
[ -z "$left" ] || fail "stopped: processes left: $left"
sleep 3
[ "$(cat "$work/hosts"/*/logins | wc -l)" -eq "$logins" ] || fail "stopped: sessions started later"
[ -z "$(temporaries_in "$work/stopped")" ] ||
  fail "stopped: temporary files left: $(temporaries_in "$work/stopped")"
images=$(wc -l <"$work/tree-here.lines")
printed=$(wc -l <"$work/stopped.printed")
grep -qE "(: |; )stopped by SIGTERM: $((images - printed)) of $images images not done(;|\$)" \
  "$work/stopped.errors" || fail "stopped: standard error: $(cat "$work/stopped.errors")"
[ "$printed" -lt "$images" ] && grep -q ': threshold=' "$work/stopped.printed" ||
  fail "stopped: not a stop in the middle: $(cat "$work/stopped.printed")"
LC_ALL=C sort "$work/stopped.printed" | LC_ALL=C comm -23 - "$work/tree-here.lines" |
  grep . && fail "stopped: lines that a run here does not print"
# Each result in place is the tool's own, and has its line.
kept=$(perl -MFile::Find -e '
  my ($here, $kept, $count) = (@ARGV, 0);
  find({no_chdir => 1, wanted => sub {
    return if -d $_;
    (my $name = $_) =~ s/^\Q$kept\E//;
    $count++;
    print STDERR "not the tool'\''s: $name\n" if system("cmp", "-s", $_, "$here$name") != 0;
  }}, $kept);
  print "$count\n";' "$work/tree-here" "$work/stopped" 2>"$work/stopped.wrong")
[ ! -s "$work/stopped.wrong" ] || fail "stopped: results $(cat "$work/stopped.wrong")"
[ "$kept" -eq "$(grep -c ': threshold=' "$work/stopped.printed")" ] ||
  fail "stopped: $kept results for the lines $(cat "$work/stopped.printed")"
status=0
timeout 300 "$folder_command" --hosts good1,good2 -r --resume "$work/tree" "$work/stopped" \
  >"$work/resumed.printed" 2>"$work/resumed.errors" || status=$?
[ "$status" -eq 1 ] || fail "resumed: exit status $status"
diff -r "$work/tree-here" "$work/stopped" >/dev/null ||
  fail "resumed: the output trees differ: $(diff -r "$work/tree-here" "$work/stopped" || true)"
[ -z "$(temporaries_in "$work/stopped")" ] || fail "resumed: temporary files left"
# What a session ended as it started leaves on its host (GNU parallel's script for the job, which
# no one can remove before it has been written) goes at the host's next session, once it has lain
# there for ten seconds.
sleep 11
for host in slow good1; do
  status=0
  timeout 300 "$folder_command" --hosts "$host" "$work/pages" "$work/after-stop-$host" \
    >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "after the stop, on $host: exit status $status"
done
hosts_left_clean "stopped"

# SIGHUP stops it alike, before anything came back: nothing placed, every image counted as not
# done, the signal's status, no process left.
rm -f "$work/hosts/slow/serving"
timeout 300 "$folder_command" --hosts slow "$work/pages" "$work/hung-up" \
  >"$work/hung-up.printed" 2>"$work/hung-up.errors" &
signal_when HUP $! test -e "$work/hosts/slow/serving"
[ "$status" -eq 129 ] ||
  fail "hung up: exit status $status, expected 129 (SIGHUP): $(cat "$work/hung-up.errors")"
[ "$(cat "$work/hung-up.errors")" = "bilevelize-folder: stopped by SIGHUP: 3 of 3 images not done" ] ||
  fail "hung up: standard error: $(cat "$work/hung-up.errors")"
[ ! -s "$work/hung-up.printed" ] && [ -z "$(ls -A "$work/hung-up")" ] ||
  fail "hung up: $(cat "$work/hung-up.printed") $(ls -A "$work/hung-up")"
left=$(left_after 300 processes_of_the_run)
[ -z "$left" ] || fail "hung up: processes left: $left"
hosts_left_clean "hung up"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
echo "folder command across broken hosts: all checks passed"
