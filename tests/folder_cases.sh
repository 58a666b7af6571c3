# Shared by the folder command's tests (sourced): a folder of images with awkward names, and the
# lines and results the command must give for it, found by running the tool itself on each image.

# make_awkward_folder <folder> <seeds>: fills <folder> from make_fuzz_seeds' <seeds>: grey images in
# three formats, names with a space and quotes, a leading dash, a newline (one of them refused),
# a backslash before three digits, bytes that are not UTF-8 and an escape byte, a link to an
# image elsewhere, a link that leads nowhere, a colour image, a cut file, and a subfolder and a
# link to it (neither of which is an image).
make_awkward_folder() {
  mkdir -p "$1" "$1.elsewhere"
  cp "$2/grey.png" "$2/grey.bmp" "$2/grey-lzw.tif" "$2/colour.png" "$1/"
  cp "$2/grey.png" "$1/a page with 'single' and \"double\" quotes.png"
  cp "$2/grey.bmp" "$1/-page17.bmp"
  cp "$2/grey.png" "$1/two
lines.png"
  head -c 100 "$2/grey.png" >"$1/cut with
a newline.png"
  cp "$2/grey.png" "$1/back\\012slash.png"
  cp "$2/grey-lzw.tif" "$1/$(printf 'not-utf8-\377\376-\033[31m.tif')"
  cp "$2/grey.jpg" "$1.elsewhere/linked.jpg"
  ln -s "$(cd "$1.elsewhere" && pwd)/linked.jpg" "$1/link to a page.jpg"
  ln -s "$1/nowhere.png" "$1/broken link.png"
  head -c 100 "$2/grey.png" >"$1/cut.png"
  mkdir "$1/subfolder"
  cp "$2/grey.png" "$1/subfolder/inside.png"
  ln -s subfolder "$1/link to a folder"
}

# expected_run <folder> <bilevelize> <expected>: runs the tool in <folder> on each image's name and
# writes into <expected>/ the line the folder command must print for it (lines, sorted) and the
# result it must leave (<name>.tif, for each success). Prints the number of failures.
expected_run() {
  mkdir -p "$3/results"
  perl -e '
    use strict;
    my ($folder, $tool, $expected) = @ARGV;
    opendir(my $dir, $folder) or die;
    my @names = sort grep { !/^\.\.?$/ && (-f "$folder/$_" || !-e "$folder/$_") } readdir $dir;
    my ($failures, @lines) = (0);
    chdir $folder or die;
    for my $name (@names) {
      unlink "filtered.tif";
      open(my $run, "-|", $tool, $name) or die;
      my @printed = <$run>;
      close $run;
      my $saved = $? == 0;
      chomp @printed;
      my ($line) = $saved ? (grep { /^threshold=/ } @printed)[-1] : $printed[-1];
      # A refusal that quotes the name holds its newlines.
      $line = $1 if !$saved && join("\n", @printed) =~ /((?:File|Image) "\Q$name\E"[^\n]*)\z/;
      $failures++ unless $saved;
      my $shown = "$name: $line";
      $shown =~ s/([\x00-\x1f\x7f\\])/sprintf("\\%03o", ord $1)/ge;
      push @lines, "$shown\n";
      rename "filtered.tif", "$expected/results/$name.tif" or die if $saved;
    }
    open(my $out, ">", "$expected/lines") or die;
    print $out sort @lines;
    print "$failures\n";
  ' "$1" "$2" "$3"
}

# same_results <expected results> <results>: true when both folders hold the same files, byte for
# byte, and nothing else (no temporary file either); names what differs.
same_results() {
  perl -e '
    use strict;
    my ($want, $got) = @ARGV;
    my $list = sub { opendir(my $d, $_[0]) or die; sort grep { !/^\.\.?$/ } readdir $d };
    my @want = $list->($want);
    my @got = $list->($got);
    my $same = "@want" eq "@got";
    print "results: expected (@want), got (@got)\n" unless $same;
    for my $name (@want) {
      next if system("cmp", "-s", "$want/$name", "$got/$name") == 0;
      print "result differs: $name\n";
      $same = 0;
    }
    exit($same ? 0 : 1);
  ' "$1" "$2"
}

# check_whole_run <label> <expected> <printed> <out> <status> <errors> <count line>: after a run on
# make_awkward_folder's images, with expected_run's <expected>/: the lines in <printed> (any
# order), the results in <out>, exit status 1 and <errors> (the final line of standard error)
# equal to <count line>. Calls fail, with <label> before what differs.
check_whole_run() {
  LC_ALL=C sort "$3" | cmp -s - "$2/lines" ||
    fail "$1lines differ: $(LC_ALL=C sort "$3" | diff "$2/lines" - || true)"
  same_results "$2/results" "$4" || fail "$1results differ from the tool's"
  [ "$5" -eq 1 ] || fail "$1exit status $5 with failures, expected 1"
  [ "$6" = "$7" ] || fail "$1standard error: $6"
}

# make_pages <folder> <count> <side>: <count> greyscale PGM pages of <side> x <side> pixels, text-
# like marks on uneven paper, each page its own (its first row tells it from the others), named
# page-NNN.pgm.
make_pages() {
  mkdir -p "$1"
  perl -e '
    use strict;
    my ($folder, $count, $side) = @ARGV;
    my @rows;
    for my $y (0 .. 22) {
      my $row = "";
      for my $x (0 .. $side - 1) {
        my $ink = $y < 4 && ($x * 7) % 31 < 18;
        $row .= chr($ink ? 20 + $x % 30 : 150 + ($x + 3 * $y) % 100);
      }
      push @rows, $row;
    }
    my $body = join("", map { $rows[$_ % 23] } 1 .. $side - 1);
    for my $page (1 .. $count) {
      open(my $out, ">:raw", sprintf("%s/page-%03d.pgm", $folder, $page)) or die;
      my $first = join("", map { chr(($_ * $page) % 256) } 0 .. $side - 1);
      print $out "P5\n$side $side\n255\n", $first, $body;
      close $out or die;
    }
  ' "$1" "$2" "$3"
}

# run_and_signal <lines> <signal> <whom> <printed> <command>...: runs <command> with SIGINT, SIGTERM
# and SIGHUP at their defaults, its standard output copied to <printed>; once it has printed
# <lines> lines (0: at once), sends <signal> to it (<whom> "command") or to its first child ("job").
# Waits for it and for its children, a minute at most; prints its exit status (128 + signal).
run_and_signal() {
  perl -e '
    use strict;
    use IO::Handle;
    my ($lines, $signal, $whom, $printed, @command) = @ARGV;
    $SIG{$_} = "DEFAULT" for qw(INT TERM HUP);
    pipe(my $from, my $to) or die;
    my $pid = fork() // die;
    if ($pid == 0) {
      close $from;
      open(STDOUT, ">&", $to) or die;
      exec @command or exit 127;
    }
    close $to;
    open(my $copy, ">", $printed) or die;
    $copy->autoflush(1);
    my ($seen, @children) = (0);
    my $send = sub {
      if (open(my $list, "<", "/proc/$pid/task/$pid/children")) {
        @children = split " ", (<$list> // "");
      }
      my @targets = $whom eq "job" ? @children[0 .. 0] : ($pid);
      kill $signal, grep { defined } @targets;
    };
    $send->() if $lines == 0;
    while (my $line = <$from>) {
      print $copy $line;
      $send->() if ++$seen == $lines;
    }
    waitpid($pid, 0);
    my $status = $? & 127 ? 128 + ($? & 127) : $? >> 8;
    # A command killed outright leaves its jobs to end on their own.
    for my $tries (1 .. 6000) {
      last unless grep { kill 0, $_ } @children;
      select(undef, undef, undef, 0.01);
    }
    print "$status\n";
  ' "$@"
}

# signal_when <signal> <pid> <condition>...: once <condition> succeeds (or after a minute of tries
# 0.1 s apart), sends <signal> to <pid>, a background job of this shell, waits for it and sets
# `status` to its exit status. A job that ended first keeps its own status, for the caller's
# check to show.
signal_when() {
  signal=$1 pid=$2
  shift 2
  for try in $(seq 600); do
    ! "$@" || break
    sleep 0.1
  done
  kill "-$signal" "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
}

# temporaries_in <folder>: the saver's temporary files anywhere below <folder>, one a line.
temporaries_in() {
  find "$1" -name '.*.bilevelize-*-??????' | LC_ALL=C sort
}

# left_after <tries> <command>: what <command> prints once it prints nothing, or after <tries>
# tries 0.1 s apart; empty when what it lists is gone in time.
left_after() {
  tries=$1
  shift
  left=""
  for try in $(seq "$tries"); do
    left=$("$@")
    [ -n "$left" ] || break
    sleep 0.1
  done
  printf '%s' "$left"
}

# shows_one_progress_line <terminal> <images>: true when what script(1) kept in <terminal> is
# one progress line of <images> images, redrawn in place, then cleared: no other text is left.
shows_one_progress_line() {
  perl -e '
    local $/;
    my $screen = <STDIN>;
    my $images = $ARGV[0];
    $screen =~ s/\AScript started[^\n]*\n//;  # the header and trailer of script(1)
    $screen =~ s/\n?Script done[^\n]*\n?\z//;
    exit(1) unless $screen =~ /\rbilevelize-folder: [0-$images] of $images images[^\r\n]*\e\[K/;
    exit(2) unless $screen =~ /\r\e\[K[^\r]*\z/ && $screen !~ /\n.*\S/s;
  ' "$2" <"$1"
}

# make_big_png <file> <width> <height>: a greyscale PNG of two bands, dark over light, small on
# disk however large its picture (its rows repeat, which deflate squeezes).
make_big_png() {
  perl -e '
    use strict;
    use Compress::Zlib;
    my ($file, $width, $height) = @ARGV;
    my $chunk = sub {
      my ($type, $data) = @_;
      return pack("N", length $data) . $type . $data . pack("N", crc32($type . $data));
    };
    my ($deflate) = deflateInit(-Level => Z_BEST_COMPRESSION) or die;
    my $coded = "";
    for my $y (0 .. $height - 1) {
      my ($part) = $deflate->deflate("\0" . chr($y < $height / 3 ? 40 : 200) x $width);
      $coded .= $part;
    }
    my ($rest) = $deflate->flush();
    $coded .= $rest;
    open(my $out, ">:raw", $file) or die;
    print $out "\x89PNG\r\n\x1a\n", $chunk->("IHDR", pack("NNCCCCC", $width, $height, 8, 0, 0, 0, 0)),
      $chunk->("IDAT", $coded), $chunk->("IEND", "");
    close $out or die;
  ' "$1" "$2" "$3"
}
