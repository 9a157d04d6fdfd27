package KOZTest::Fixture;

# A tiny distribution (Makefile.PL, one module, one script) written into a
# folder of the test, and helpers to run code with its standard output
# caught, child processes included.

use strict;
use warnings;
use File::Path qw(make_path);
use File::Basename qw(dirname);
use File::Temp qw(tempfile);
use Exporter 'import';

our @EXPORT_OK = qw(make_dist write_file read_file quietly);

sub write_file {
    my ($path, $text, $mode) = @_;
    make_path(dirname($path));
    open my $fh, '>:raw', $path or die "$path: $!";
    print $fh $text;
    close $fh or die "$path: $!";
    chmod $mode, $path if defined $mode;
    return $path;
}

sub read_file {
    my ($path) = @_;
    open my $fh, '<:raw', $path or die "$path: $!";
    local $/;
    return scalar <$fh>;
}

# make_dist($dir, version => '0.01', meta => "META.yml text")
sub make_dist {
    my ($dir, %opt) = @_;
    my $version = $opt{version} || '0.01';
    write_file("$dir/Makefile.PL", <<'PERL');
use ExtUtils::MakeMaker;
WriteMakefile(
    NAME         => 'Foo::Bar',
    VERSION_FROM => 'lib/Foo/Bar.pm',
    EXE_FILES    => ['script/foobar'],
    ABSTRACT     => 'a fixture',
    AUTHOR       => 'KOZ tests',
);
PERL
    write_file("$dir/lib/Foo/Bar.pm", <<"PERL");
package Foo::Bar;
our \$VERSION = '$version';
sub hello { return "hello from Foo::Bar \$VERSION" }
1;
__END__

=head1 NAME

Foo::Bar - a fixture

=cut
PERL
    write_file("$dir/script/foobar", <<'PERL', 0755);
#!perl -w
use Foo::Bar;
print Foo::Bar::hello(), "\n";
PERL
    write_file("$dir/META.yml", $opt{meta}) if defined $opt{meta};
    return $dir;
}

# Runs $code with file descriptors 1 and 2 going to files; returns the
# code's result, what was printed, and what went to standard error.
sub quietly {
    my ($code) = @_;
    my ($out, $out_name) = tempfile(UNLINK => 1);
    my ($err, $err_name) = tempfile(UNLINK => 1);
    STDOUT->flush;
    STDERR->flush;
    open my $saved_out, '>&', \*STDOUT or die $!;
    open my $saved_err, '>&', \*STDERR or die $!;
    open STDOUT, '>&', $out or die $!;
    open STDERR, '>&', $err or die $!;
    my @r;
    my $ok = eval { @r = $code->(); 1 };
    my $error = $@;
    STDOUT->flush;
    STDERR->flush;
    open STDOUT, '>&', $saved_out or die $!;
    open STDERR, '>&', $saved_err or die $!;
    die $error unless $ok;
    return ($r[0], read_file($out_name), read_file($err_name));
}

1;
