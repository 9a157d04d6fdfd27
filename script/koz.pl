#!/usr/local/bin/perl
# The boot script of a KOZ packed executable.
# This script must not use any modules at compile time.
package __koz_pl;

BEGIN {
    Internals::KOZ::BOOT() if defined &Internals::KOZ::BOOT;
    eval {
        if ($ENV{KOZ_ARGV_0}) {
            @ARGV = map { $ENV{"KOZ_ARGV_$_"} } 1 .. ($ENV{KOZ_ARGC} || 1) - 1;
            $0 = $ENV{KOZ_ARGV_0};
        }
        die "Usage: $0 program.pl\n" unless @ARGV;
        $0 = shift @ARGV;
        package main;
        my $rv = do $0;
        die $@ if $@;
        die qq(Can't open perl script "$0": $!\n) if !defined $rv && $!;
        1;
    };
    $::__ERROR = $@;
}

die $::__ERROR if $::__ERROR;
