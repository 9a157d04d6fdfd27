# Writing a captured image: the format follows the name's extension, the
# file is written under exactly the name given, and every failure is an
# error that names the file, with no partial file left and an older file of
# that name kept.
use strict;
use warnings;
use FindBin;
use lib "$FindBin::Bin/../lib", "$FindBin::Bin/../../app/lib";
use Test::More;
use Win32::Vistrel qw(WriteImage ImageFormat);
use KOZTest qw(scratch spew slurp);

my $dir = scratch();

my $image = Image::Magick->new(size => '7x5');
$image->Read('xc:#ff0000');
$image->Set(magick => 'RGBA');    # as a capture comes: raw pixels

subtest 'formats by extension' => sub {
    for my $case (
        [ 'shot.png',        'PNG',  qr/\A\x89PNG\r\n/ ],
        [ 'shot.JPG',        'JPEG', qr/\A\xff\xd8\xff/ ],
        [ 'shot.jpeg',       'JPEG', qr/\A\xff\xd8\xff/ ],
        [ 'shot.gif',        'GIF',  qr/\AGIF8[79]a/ ],
        [ 'page%03d[0].png', 'PNG',  qr/\A\x89PNG\r\n/ ],    # no pattern, no frame choice
        [ '|touch x.png',    'PNG',  qr/\A\x89PNG\r\n/ ],    # no command
        [ 'gif:shot.png',    'PNG',  qr/\A\x89PNG\r\n/ ],    # no format prefix
    ) {
        my ($name, $format, $magic) = @$case;
        my $file = "$dir/$name";
        is(eval { WriteImage($image, $file); 1 } ? '' : $@, '', "$name: written");
        like(slurp($file), $magic, "$name: a $format file under exactly that name");
        my $back = Image::Magick->new;
        $back->BlobToImage(slurp($file));    # Read would take the name as a pattern too
        is(join('x', $back->Get('width', 'height')), '7x5', "$name: the whole image");
    }
    ok(!-e "$dir/x.png" && !-e "$dir/page000.png", 'nothing written under other names');
};

subtest 'failures' => sub {
    mkdir "$dir/taken.png";
    spew("$dir/old.xyz", 'older');
    for my $case (
        [ 'no extension',         "$dir/shot",          qr/the name has no extension that names an image format/ ],
        [ 'a folder-like name',   "$dir/shot.d/",       qr/the name has no extension/ ],
        [ 'an unknown extension', "$dir/old.xyz",       qr/"\.xyz" names no image format that can be written/ ],
        [ 'a missing folder',     "$dir/none/shot.png", qr/No such file or directory/ ],
        [ 'a folder in the way',  "$dir/taken.png",     qr/Is a directory/ ],
        [ 'no name',              '',                   qr/no file name given/ ],
    ) {
        my ($name, $file, $why) = @$case;
        my @before = sort glob("$dir/.* $dir/*");
        ok(!eval { WriteImage($image, $file); 1 }, "$name: fails");
        like($@, qr/\Acannot write (?:\Q$file\E: )?.*$why/, "$name: says which file and why");
        is_deeply([ sort glob("$dir/.* $dir/*") ], \@before, "$name: nothing left behind");
    }
    is(slurp("$dir/old.xyz"), 'older', 'an older file of that name is kept');
    is(ImageFormat('a/b.Png'), 'PNG', 'the format in upper case, whatever the letters');
};

done_testing;
