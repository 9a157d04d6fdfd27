package KOZTest::GnuPG;

# A throw-away GnuPG home with a signing key, made for one test: no
# passphrase, an elliptic-curve key (quick to make), nothing shared with the
# user's own keys.  The agent that gpg starts for the home is stopped when
# the object goes.

use strict;
use warnings;
use File::Temp qw(tempdir);

my %homes;    # homes whose agent may still run

sub available {
    return system('gpg --version >/dev/null 2>&1') == 0
        && system('gpgconf --version >/dev/null 2>&1') == 0;
}

# new(key => 1) makes a home with a key; new() an empty one (no keys).
sub new {
    my ($class, %opt) = @_;
    # Short path: the agent's socket lives in the home.
    my $home = tempdir('gpgXXXXXX', TMPDIR => 1, CLEANUP => 1);
    chmod 0700, $home;
    my $self = bless { home => $home }, $class;
    $homes{$home} = 1;
    if ($opt{key}) {
        my $uid = $opt{uid} || 'KOZ Test <koz-test@example.invalid>';
        system('gpg', '--homedir', $home, '--batch', '--quiet', '--passphrase', '',
               '--quick-gen-key', $uid, 'ed25519', 'sign', 'never') == 0
            or die "Cannot make a test key in $home";
    }
    return $self;
}

sub home { $_[0]{home} }

sub _stop_agent {
    my ($home) = @_;
    return unless delete $homes{$home} and -d $home;
    system('gpgconf', '--homedir', $home, '--kill', 'all');
}

sub DESTROY { _stop_agent($_[0]{home}) }

# Runs before File::Temp's own clean-up, which was set up first: the agent
# must be told to go while its home still exists.
END { _stop_agent($_) for keys %homes }

1;
