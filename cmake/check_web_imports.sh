#!/usr/bin/env bash
# Refuses imports across the web app's layers. Under web/static, shell/ is the frame every page
# runs in and modules/<name>/ are the pages:
#   - shell/ imports no module file; its page table loads pages lazily, through import(), and
#     that is the only way shell/ reaches a module;
#   - a module imports another module's code only through files in shell/, never from the other
#     module's folder (static or dynamic).
# Relative specifiers are resolved against the importing file, "/static/..." against web/;
# package names (preact, htm) are not looked at.
#
#   cmake/check_web_imports.sh [STATIC_DIR]    STATIC_DIR defaults to the tree's web/static
#
# Prints each import that breaks a rule and fails when there is one.
set -euo pipefail
static="${1:-$(cd "$(dirname "$0")/.." && pwd)/web/static}"
[ -d "$static" ] || { echo "web import check: $static is missing"; exit 2; }
cd "$static"

find . -type f \( -name '*.js' -o -name '*.mjs' \) -not -path '*/node_modules/*' -printf '%P\n' |
  LC_ALL=C sort |
  perl -e '
    use strict;
    use warnings;
    my $bad = 0;
    # "shell", "module:<name>" or "" for a path relative to the static folder.
    sub layer {
      my ($p) = @_;
      return "shell" if $p =~ m{^shell/};
      return "module:$1" if $p =~ m{^modules/([^/]+)/};
      return "";
    }
    sub resolve {
      my ($file, $spec) = @_;
      my @parts;
      if ($spec =~ m{^/static/(.*)}) {
        @parts = split m{/}, $1;
      } elsif ($spec =~ m{^\.\.?/}) {
        my @dir = split m{/}, $file;
        pop @dir;
        @parts = (@dir, split m{/}, $spec);
      } else {
        return undef;  # a package name, or a URL outside the app
      }
      my @out;
      for my $x (@parts) {
        next if $x eq "" || $x eq ".";
        if ($x eq "..") { return "" unless @out; pop @out; next }
        push @out, $x;
      }
      return join "/", @out;
    }
    while (my $file = <STDIN>) {
      chomp $file;
      open my $fh, "<", $file or die "$file: $!";
      my $text = do { local $/; <$fh> };
      close $fh;
      my $from = layer($file);
      next if $from eq "";
      my @found;
      # Static forms: import ... from "x", export ... from "x", import "x".
      while ($text =~ m#(?:^|[;\s}])(?:import|export)\b[^;()]*?\bfrom\s*(["\x27])([^"\x27\n]+)\1#mg) {
        push @found, ["static", $2, pos($text)];
      }
      while ($text =~ m#(?:^|[;\s])import\s*(["\x27])([^"\x27\n]+)\1#mg) {
        push @found, ["static", $2, pos($text)];
      }
      while ($text =~ m#\bimport\s*\(\s*(["\x27`])([^"\x27`\n]+)\1\s*\)#g) {
        push @found, ["dynamic", $2, pos($text)];
      }
      for my $f (sort { $a->[2] <=> $b->[2] } @found) {
        my ($kind, $spec, $at) = @$f;
        my $path = resolve($file, $spec);
        next unless defined $path;
        my $to = layer($path);
        my $line = 1 + (() = substr($text, 0, $at) =~ /\n/g);
        my $why;
        if ($from eq "shell" && $to =~ /^module:/ && $kind eq "static") {
          $why = "shell/ imports no module file (its page table loads pages through import())";
        } elsif ($from =~ /^module:/ && $to =~ /^module:/ && $to ne $from) {
          $why = "a module reaches another module\x27s code only through shell/";
        }
        next unless $why;
        print "$file:$line: imports $spec: $why\n";
        $bad++;
      }
    }
    if ($bad) {
      print "web import check: $bad import(s) cross the layers of web/static\n";
      exit 1;
    }
    print "web import check: every import keeps to the layers of web/static\n";
  '
