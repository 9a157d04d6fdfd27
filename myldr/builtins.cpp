// Internals::KOZ::INFLATE(DATA, SIZE): the bytes that the raw deflate stream
// DATA inflates to, or undef when DATA is not a complete deflate stream of
// exactly SIZE bytes.  SIZE is the uncompressed size that the archive
// records; nothing larger is ever allocated, so a damaged size cannot make
// the output grow without bound.
//
// Internals::KOZ::CRC32(DATA [, CRC]): the zip CRC-32 of DATA as a number;
// given the CRC-32 of the bytes before DATA, that of both together, as
// Compress::Raw::Zlib::crc32 takes it.
//
// Internals::KOZ::SHA1(DATA): the SHA-1 of DATA in lower-case hexadecimal.
//
// Internals::KOZ::NOROOM(ERRNO): whether the error number ERRNO says that a
// file system has no room left (ENOSPC, EDQUOT).
//
// Internals::KOZ::MEMFILE(DATA, NAME): a sealed memory file holding DATA,
// as its path /proc/self/fd/N, for a file that the disk has no room for;
// undef with $! set when none can be made.  It stays open for the rest of
// the run (not across exec); NAME names it in /proc.
//
// The boot script falls back to Compress::Raw::Zlib where these are missing
// (a plain interpreter), so both must give exactly what that module gives.
#include "builtins.h"

#include <XSUB.h>
#include <libdeflate.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "archive.h"
#include "sha1.h"
#include "writeall.h"

namespace {

XS(xs_inflate)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 2)
        croak_xs_usage(cv, "data, size");

    STRLEN in_length = 0;
    const char *in = SvPVbyte(ST(0), in_length);
    UV size = SvUV(ST(1));
    if (size > static_cast<UV>(UINT_MAX) || in_length > static_cast<STRLEN>(UINT_MAX))
        XSRETURN_UNDEF;

    SV *out = newSV(size + 1);
    SvPOK_only(out);
    if (!inflate_exactly(in, in_length, SvPVX(out), size)) {
        SvREFCNT_dec(out);
        XSRETURN_UNDEF;
    }
    SvCUR_set(out, size);
    *SvEND(out) = '\0';
    ST(0) = sv_2mortal(out);
    XSRETURN(1);
}

XS(xs_crc32)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1 && items != 2)
        croak_xs_usage(cv, "data, crc = 0");
    STRLEN length = 0;
    const char *data = SvPVbyte(ST(0), length);
    std::uint32_t crc = items == 2 && SvOK(ST(1)) ? static_cast<std::uint32_t>(SvUV(ST(1)) & 0xFFFFFFFFUL) : 0;
    crc = libdeflate_crc32(crc, data, length);
    ST(0) = sv_2mortal(newSVuv(static_cast<UV>(crc)));
    XSRETURN(1);
}

XS(xs_sha1)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1)
        croak_xs_usage(cv, "data");
    STRLEN length = 0;
    const char *data = SvPVbyte(ST(0), length);
    sha1_context context;
    sha1_init(&context);
    sha1_update(&context, data, length);
    char hex[sha1_hex_size];
    sha1_final_hex(hex, &context);
    ST(0) = sv_2mortal(newSVpvn(hex, 2 * sha1_digest_size));
    XSRETURN(1);
}

XS(xs_noroom)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 1)
        croak_xs_usage(cv, "errno");
    IV error = SvIV(ST(0));
    if (error >= 0 && error <= INT_MAX && out_of_room(static_cast<int>(error)))
        XSRETURN_YES;
    XSRETURN_NO;
}

XS(xs_memfile)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    if (items != 2)
        croak_xs_usage(cv, "data, name");
    STRLEN length = 0;
    const char *data = SvPVbyte(ST(0), length);
    const char *name = SvPV_nolen(ST(1));
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        XSRETURN_UNDEF;
    if (!write_all(fd, data, length) || !seal_memory_file(fd)) {
        int error = errno;
        close(fd);
        errno = error;
        XSRETURN_UNDEF;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ST(0) = sv_2mortal(newSVpv(path, 0));
    XSRETURN(1);
}

} // namespace

void host_builtins_init(pTHX)
{
    static const char file[] = "builtins.cpp";
    newXS("Internals::KOZ::INFLATE", xs_inflate, file);
    newXS("Internals::KOZ::CRC32", xs_crc32, file);
    newXS("Internals::KOZ::SHA1", xs_sha1, file);
    newXS("Internals::KOZ::NOROOM", xs_noroom, file);
    newXS("Internals::KOZ::MEMFILE", xs_memfile, file);
}

void eval_unnumbered(pTHX_ const char *text, bool croak_on_error)
{
    U32 evals = PL_evalseq;
    eval_pv(text, croak_on_error ? TRUE : FALSE);
    PL_evalseq = evals;
}
