# What kozpack's options do to a packed program, and what a packed program
# is: sealed against the machine's Perl folders, run from its own folder
# with its data files beside it, the same bytes from the same inputs.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib";
use Test::More;
use KOZTest qw(root scratch run spew slurp);
use File::Basename qw(basename);

my $kozpack = root() . '/build/kozpack';
BAIL_OUT('build/kozpack is missing: run make build') unless -x $kozpack;
plan skip_all => 'the sandbox needs root' if $>;

my $dir = scratch();
my $sandbox = root() . '/tools/without-perl';

sub pack_ok {
    my ($out, @args) = @_;
    my $r = run([ $kozpack, '-q', '-o', $out, @args ]);
    is($r->{status}, 0, "packed $out") or diag $r->{err};
    is($r->{out}, '', '-q prints nothing');
    return $r;
}

# Loads the module named by its first argument by a computed name; the
# module is installed on this machine, but nothing names it where a scan
# could see it.
my $computed = spew("$dir/computed.pl", <<'PL');
use strict;
my $module = join '::', split /-/, shift;
eval "require $module; 1" or die $@;
print "$module loaded\n";
PL

subtest 'a sealed program never takes a module from the machine' => sub {
    pack_ok("$dir/computed", $computed);
    # Not in the sandbox: Text::Abbrev is right there in this machine's perl.
    my $r = run([ "$dir/computed", 'Text-Abbrev' ]);
    isnt($r->{status}, 0, 'fails');
    my $message = "Can't locate Text/Abbrev.pm in \@INC (module Text::Abbrev is not packed into $dir/computed;"
                . ' pack the program again with kozpack -M Text::Abbrev) at (eval ';
    like($r->{err}, qr/\A\Q$message\E\d+\) line 1\.\n\z/,
         'names the module and how to add it, and no @INC list');
};

subtest '-M and -x add what no scan can see' => sub {
    for my $case ([ '-M', [ '-M', 'Text::Abbrev' ] ], [ '-M', [ '-M', 'Text::*' ] ],
                  [ '-x', [ '-x', $computed, '--', 'Text-Abbrev' ] ]) {
        my ($option, $args) = @$case;
        my $out = "$dir/computed$option";
        my $r = run([ $kozpack, '-o', $out, @$args, ($option eq '-M' ? $computed : ()) ]);
        is($r->{status}, 0, "packed with $option") or diag $r->{err};
        like($r->{out}, qr/^Text::Abbrev loaded\n/, '-x runs the program while packing') if $option eq '-x';
        $r = run([ $sandbox, $out, 'Text-Abbrev' ]);
        is($r->{out}, "Text::Abbrev loaded\n", "the module came along with @$args[0, 1]") or diag $r->{err};
    }
    my $r = run([ $kozpack, '-o', "$dir/none", '-M', 'No::Such::Space::*', $computed ]);
    is($r->{status}, 1, '-M of a folder that holds no module fails');
    like($r->{err}, qr/^kozpack: -M No::Such::Space::\*: no module is installed below No::Such::Space \(looked in No\/Such\/Space\/ of /,
         'and says so');
};

# script(1) gives kozpack a terminal.
subtest 'on a terminal, the steps on one line; nothing more elsewhere or with -q' => sub {
    plan skip_all => 'script(1) is not installed' unless system('script -V >/dev/null 2>&1') == 0;
    my $plain = spew("$dir/plain.pl", "use strict;\nuse File::Temp ();\nprint qq(plain\\n);\n");
    my $cmd = "'$kozpack' -o '$dir/steps' '$plain'";
    my $r = run([ 'script', '-qec', $cmd, '/dev/null' ]);
    my @steps = split /\r\e\[K/, $r->{out};
    like($steps[1], qr/\Akozpack: compiling \S+plain\.pl\z/, 'compiling') or diag explain $r->{out};
    ok((grep { /\Akozpack: scanning: \d+ files, \d+ to go\z/ } @steps), 'scanning');
    like($steps[-2], qr/\Akozpack: writing \S+steps: \d+ archive members\z/, 'writing');
    like($steps[-1], qr/\Akozpack: wrote \S+steps: [^\e\n]*\r?\n\z/, 'each over the last, and the summary on a line cleared');
    $r = run([ 'script', '-qec', "$cmd -q", '/dev/null' ]);
    is($r->{out}, '', '-q: nothing');
    $r = run([ $kozpack, '-o', "$dir/steps", $plain ]);
    is($r->{err}, '', 'not a terminal: no steps');
    like($r->{out}, qr/\Akozpack: wrote [^\r\e]*\n\z/, 'only the summary');
};

subtest 'options from a file: kozpack @FILE' => sub {
    mkdir "$dir/opts";
    spew("$dir/opts/my table.txt", "from the table\n");
    my $opts = spew("$dir/opts/pack.opts", <<"OPTS");
# How this program is packed.
-o $dir/opts/computed

-M   Text::Abbrev
-a $dir/opts/my table.txt=data/table.txt
$computed
OPTS
    my $r = run([ $kozpack, '-q', "\@$opts" ]);
    is($r->{status}, 0, 'packs') or diag $r->{err};
    $r = run([ $sandbox, "$dir/opts/computed", 'Text-Abbrev' ]);
    is($r->{out}, "Text::Abbrev loaded\n", 'with the module the file names') or diag $r->{err};
    $r = run([ $kozpack, '-v', '-o', "$dir/opts/other", "\@$opts" ]);
    like($r->{out}, qr{^  data/table\.txt +\Q$dir\E/opts/my table\.txt$}m, 'a value keeps its spaces; the file\'s -o wins, as it comes later');
    ok(-e "$dir/opts/computed" && !-e "$dir/opts/other", 'options after it count, in order') ;
    $r = run([ $kozpack, "\@$dir/opts/none" ]);
    is($r->{status}, 2, 'a file that cannot be read is a usage error');
    like($r->{err}, qr/^kozpack: \@\Q$dir\E\/opts\/none: cannot read \Q$dir\E\/opts\/none: No such file or directory$/m, 'named');
};

subtest 'data files through KOZ::read_file; $0 and FindBin; --clean' => sub {
    mkdir "$dir/app";
    mkdir "$dir/app/table";
    spew("$dir/app/words.txt", "one\ntwo\n");
    spew("$dir/app/table/a.txt", "A\n");
    spew("$dir/app/table/b.txt", "B\n");
    my $script = spew("$dir/app/reader.pl", <<'PL');
use strict;
use FindBin;
use File::Basename qw(basename dirname);
print 'script ', basename($0), ' in ', ($FindBin::Bin eq dirname($0) ? 'its folder' : 'elsewhere'), "\n";
print 'read_file ', KOZ::read_file('words.txt'), 'read_file ', KOZ::read_file('table/b.txt');
print 'renamed ', KOZ::read_file('conf/settings.txt');
PL
    spew("$dir/settings.txt", "s=1\n");
    my @args = ('-a', "$dir/app/words.txt", '-a', "$dir/app/table/", '-a', "$dir/settings.txt=conf/settings.txt", $script);
    pack_ok("$dir/reader", @args);
    pack_ok("$dir/reader-clean", '--clean', @args);
    for my $case ([ "$dir/reader", 'kept' ], [ "$dir/reader-clean", 'cleaned' ]) {
        my ($out, $what) = @$case;
        my $tmp = "$dir/tmp-$what";
        mkdir $tmp;
        my $r = run([ $sandbox, $out ], env => { TMPDIR => $tmp });
        # $0 and FindBin name the executable and its folder, as they name
        # a script and its folder under perl.
        my $name = basename($out);
        is($r->{out}, "script $name in its folder\nread_file one\ntwo\nread_file B\nrenamed s=1\n",
           "$out reads its data") or diag $r->{err};
        # The default keeps the private folder for the next start.
        my @left = glob "$tmp/koz-*/cache-* $tmp/koz-*/temp-*";
        if ($what eq 'kept') { is(scalar @left, 1, 'one cache folder kept') }
        else                 { is_deeply(\@left, [], '--clean: no private folder left') }
    }
};

# The idiom of KOZ's manual: a program that says `use KOZ ()` reads its
# data file beside itself under perl (with KOZ where perl finds it) and
# the member that -a put there when packed.
subtest 'use KOZ, and one idiom for a data file under perl and packed' => sub {
    mkdir "$dir/idiom";
    spew("$dir/idiom/table.txt", "row 1\nrow 2\n");
    my $script = spew("$dir/idiom/idiom.pl", <<'PL');
use strict;
use FindBin ();
use KOZ ();

sub data {
    my ($name) = @_;
    my $bytes = KOZ::read_file($name);
    return $bytes if defined $bytes;
    open(my $fh, '<:raw', "$FindBin::Bin/$name") or die "$name: $!\n";
    local $/;
    return scalar <$fh>;
}
print data('table.txt');
my $file = KOZ::data_file('table.txt');
print defined $file ? 'as a file: ' . (-s $file) . " bytes\n" : "as a file: none, it is beside me\n";
PL
    my $r = run([ $^X, '-I' . root() . '/lib', $script ]);
    is($r->{out}, "row 1\nrow 2\nas a file: none, it is beside me\n", 'under perl, the file beside the script')
        or diag $r->{err};
    pack_ok("$dir/idiom-bin", '-a', "$dir/idiom/table.txt", $script);
    for my $start ('first', 'warm') {
        $r = run([ $sandbox, "$dir/idiom-bin" ], dir => '/');
        is($r->{out}, "row 1\nrow 2\nas a file: 12 bytes\n", "packed, $start start: the member") or diag $r->{err};
    }
    $r = run([ $sandbox, "$dir/idiom-bin" ], dir => '/', env => { KOZ_GLOBAL_CLEAN => 1 });
    is($r->{out}, "row 1\nrow 2\nas a file: 12 bytes\n", 'packed, a cleaning run') or diag $r->{err};
};

subtest 'the #! line and __END__ act as under perl' => sub {
    my $script = spew("$dir/old.pl", <<'PL');
#!/usr/bin/perl -wl
my $undefined;
print 'value ' . $undefined;
print while <DATA>;
__END__
first
second
PL
    pack_ok("$dir/old", $script);
    my $under_perl = run([ $^X, $script ]);
    my $r = run([ $sandbox, "$dir/old" ]);
    is($r->{out}, $under_perl->{out}, 'the same output: line ends from -l, DATA after __END__');
    is($under_perl->{out}, "value \nfirst\n\nsecond\n\n", 'which is what perl prints');
    like($r->{err}, qr/^Use of uninitialized value \$undefined in concatenation/, 'warnings from -w');

    # -n wraps the program in a loop over its input, as perl does.
    $script = spew("$dir/loop.pl", "#!/usr/bin/perl -n\nprint qq(<\$_>) if /b/;\n");
    pack_ok("$dir/loop", $script);
    $r = run([ $sandbox, "$dir/loop" ], stdin => "a\nb\nab\n");
    is($r->{out}, "<b\n><ab\n>", '-n reads standard input line by line') or diag $r->{err};
};

subtest 'the same inputs give the same bytes; -v lists every member' => sub {
    my $script = spew("$dir/same.pl", "use JSON::PP; print encode_json([1]), qq(\\n);\n");
    pack_ok("$dir/same1", $script);
    my $r = run([ $kozpack, '-v', '-o', "$dir/same2", $script ]);
    ok(slurp("$dir/same1") eq slurp("$dir/same2"), 'byte-identical');
    my %listed = map { /^\s+(\S+)/ ? ($1 => 1) : () } split /\n/, $r->{out};
    ok($listed{$_}, "lists $_") for 'script/main.pl', 'META.yml', 'lib/JSON/PP.pm', 'KOZ.pm';
    like($r->{out}, qr{^\s+script/main\.pl\s+\Q$script\E$}m, 'the program as the main script');
    like($r->{out}, qr{^\s+lib/JSON/PP\.pm\s+/\S+/JSON/PP\.pm \(loaded by compiling\)$}m, 'with where it came from and why');
    like((split /\n/, $r->{out})[-1], qr/^kozpack: wrote /, 'and the summary line last');
};

done_testing;
