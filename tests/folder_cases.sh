# Shared by the folder command's tests (sourced): a folder of images with awkward names, and the
# lines and results the command must give for it, found by running the tool itself on each image.

# make_awkward_folder <folder> <seeds>: fills <folder> from make_fuzz_seeds' <seeds>: grey images in
# three formats, names with a space and quotes, a leading dash, a newline, bytes that are not
# UTF-8 and an escape byte, a link to an image elsewhere, a link that leads nowhere, a colour
# image, a cut file, and a subfolder and a link to it (neither of which is an image).
make_awkward_folder() {
  mkdir -p "$1" "$1.elsewhere"
  cp "$2/grey.png" "$2/grey.bmp" "$2/grey-lzw.tif" "$2/colour.png" "$1/"
  cp "$2/grey.png" "$1/a page with 'single' and \"double\" quotes.png"
  cp "$2/grey.bmp" "$1/-page17.bmp"
  cp "$2/grey.png" "$1/two
lines.png"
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
