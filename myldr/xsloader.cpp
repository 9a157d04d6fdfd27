// XSLoader::load as a warm start has it.
//
// An extension library that a FILE record or the extracted archive holds is
// loaded where it lies, as XSLoader loads one beside its module, instead
// of handing every library to DynaLoader: a program then compiles
// DynaLoader only where XSLoader would too.  It is C++ so that a program
// whose only need of the warm start's later routines is loading extensions
// compiles none of them.  Whatever it does not load itself goes to the
// XSLoader::load that was there before, with the same arguments, as a goto
// would hand them on.
#include "xsloader.h"

#include <XSUB.h>

#include <sys/stat.h>

#include "builtins.h"

namespace {

// The XSLoader::load that was there before, in a package variable, so that
// every interpreter of a program with threads has its own.
#define ORIGINAL_LOAD "__koz_pl::xsloader_original"

// Calls CODE with the arguments of the running XSUB call (the stack from
// its mark up, found again from `ax`: a call in between may have moved the
// stack) in the caller's context; returns how many values it left there.
I32 hand_on(pTHX_ I32 ax, SV *code)
{
    PUSHMARK(PL_stack_base + ax - 1);
    return call_sv(code, GIMME_V);
}

// Calls the sub NAME with the arguments given in scalar context; returns
// its value, mortal.
SV *call_scalar(pTHX_ const char *name, SV *first = nullptr, SV *second = nullptr, SV *third = nullptr)
{
    dSP;
    ENTER;
    SAVETMPS;
    PUSHMARK(SP);
    if (first)
        XPUSHs(first);
    if (second)
        XPUSHs(second);
    if (third)
        XPUSHs(third);
    PUTBACK;
    I32 count = call_pv(name, G_SCALAR);
    SPAGAIN;
    SV *result = count == 1 ? newSVsv(POPs) : newSV(0);
    PUTBACK;
    FREETMPS;
    LEAVE;
    return sv_2mortal(result);
}

// Dies with MESSAGE as XSLoader does, through Carp::croak called from a
// package of its own: Carp then names the line that called
// XSLoader::load, as it did when this loader was Perl.
[[noreturn]] void carp_croak(pTHX_ SV *message)
{
    if (!get_cv("__koz_pl::_xsloader_croak", 0))
        eval_unnumbered(aTHX_ "package __koz_pl; sub _xsloader_croak { require Carp; Carp::croak(@_) }", true);
    dSP;
    PUSHMARK(SP);
    XPUSHs(message);
    PUTBACK;
    call_pv("__koz_pl::_xsloader_croak", G_DISCARD);
    croak_sv(message);
}

bool is_file(const char *path, bool nonempty)
{
    struct stat st;
    return stat(path, &st) == 0 && (nonempty ? st.st_size > 0 : S_ISREG(st.st_mode));
}

// The library KEY.so of an extension and its bootstrap file KEY.bs, into
// FILE and BS (undef when it has none): from the FILE records' copies, or
// from the extracted archive's folders, where the host writes the
// archive's library first when the tree does not have it yet.  False when
// neither holds it.
bool extension_files(pTHX_ SV *key, SV *file, SV *bs)
{
    SV *so_key = sv_2mortal(newSVpvf("%" SVf ".so", SVfARG(key)));
    HV *full = get_hv("KOZ::Heavy::FullCache", 0);
    HE *found = full ? hv_fetch_ent(full, so_key, 0, 0) : nullptr;
    if (found && SvOK(HeVAL(found))) {
        sv_setsv(file, HeVAL(found));
        SV *bs_key = sv_2mortal(newSVpvf("%" SVf ".bs", SVfARG(key)));
        HE *entry = hv_fetch_ent(full, bs_key, 0, 0);
        sv_setsv(bs, entry ? HeVAL(entry) : &PL_sv_undef);
        return true;
    }
    SV *placed = call_scalar(aTHX_ "__koz_pl::_place_extension", so_key);
    if (SvOK(placed)) {
        // Copied, not moved: a mortal's string would go to the first copy.
        sv_setsv_flags(file, placed, SV_GMAGIC | SV_NOSTEAL);
        STRLEN length = 0;
        const char *text = SvPV_const(placed, length);
        sv_setsv_flags(bs, placed, SV_GMAGIC | SV_NOSTEAL);
        if (length >= 3 && memEQ(text + length - 3, ".so", 3)) {
            SvCUR_set(bs, length - 3);
            sv_catpvs(bs, ".bs");
        }
        return true;
    }
    AV *packed = get_av("__koz_pl::packed_inc", 0);
    AV *dirs = packed && av_count(packed) > 0 ? packed : GvAVn(PL_incgv);
    for (SSize_t i = 0; i <= av_len(dirs); ++i) {
        SV **dir = av_fetch(dirs, i, 0);
        if (!dir || SvROK(*dir))
            continue;
        sv_setpvf(file, "%" SVf "/%" SVf ".so", SVfARG(*dir), SVfARG(key));
        if (is_file(SvPV_nolen(file), false)) {
            sv_setpvf(bs, "%" SVf "/%" SVf ".bs", SVfARG(*dir), SVfARG(key));
            return true;
        }
    }
    return false;
}

XS(xs_xsloader_load)
{
    dXSARGS;
    PERL_UNUSED_VAR(cv);
    SV *original = get_sv(ORIGINAL_LOAD, 0);
    if (!original || !SvROK(original))
        croak("XSLoader::load: the loader it stands for is gone");
    SV *module = items > 0 ? ST(0) : sv_2mortal(newSVpv(CopSTASHPV(PL_curcop), 0));

    // A module it cannot name, one loaded already, and a name that is not
    // plain ASCII go on as they came.
    CV *dl_load_file = get_cv("DynaLoader::dl_load_file", 0);
    bool own = SvOK(module) && dl_load_file && (CvROOT(dl_load_file) || CvXSUB(dl_load_file));
    STRLEN length = 0;
    const char *name = own ? SvPV_const(module, length) : "";
    for (STRLEN i = 0; own && i < length; ++i)
        own = static_cast<unsigned char>(name[i]) < 0x80 && name[i] != '\0';
    if (own) {
        CV *boot = get_cv(form("%s::bootstrap", name), 0);
        own = !(boot && (CvROOT(boot) || CvXSUB(boot)));
    }
    if (!own)
        XSRETURN(hand_on(aTHX_ ax, original));

    // auto/Foo/Bar/Bar, of the module's name split at "::" as split does:
    // inner empty parts kept, trailing ones dropped.
    const char *end = name + length;
    while (end - name >= 2 && end[-1] == ':' && end[-2] == ':')
        end -= 2;
    SV *key = sv_2mortal(newSVpvs("auto/"));
    const char *last = end;
    for (const char *at = name; at < end;) {
        const char *sep = at;
        while (sep < end && !(sep + 1 < end && sep[0] == ':' && sep[1] == ':'))
            ++sep;
        if (at != name)
            sv_catpvs(key, "/");
        sv_catpvn(key, at, sep - at);
        last = at;
        at = sep < end ? sep + 2 : end;
    }
    sv_catpvs(key, "/");
    sv_catpvn(key, last, end - last);

    SV *file = sv_newmortal(), *bs = sv_newmortal();
    // A bootstrap file of its own, or a library found nowhere here, is
    // DynaLoader's to deal with.
    if (!extension_files(aTHX_ key, file, bs) || (SvOK(bs) && is_file(SvPV_nolen(bs), true)))
        XSRETURN(hand_on(aTHX_ ax, original));

    SV *bootname = sv_2mortal(newSVpvf("boot_%s", name));
    for (char *c = SvPVX(bootname) + 5; *c; ++c)
        if (!isALNUM(*c))
            *c = '_';
    AV *wanted = get_av("DynaLoader::dl_require_symbols", GV_ADD | GV_ADDMULTI);
    av_clear(wanted);
    av_push(wanted, newSVsv(bootname));

    SV *libref = call_scalar(aTHX_ "DynaLoader::dl_load_file", file, sv_2mortal(newSViv(0)));
    if (!SvTRUE(libref)) {
        SV *error = call_scalar(aTHX_ "DynaLoader::dl_error");
        carp_croak(aTHX_ sv_2mortal(newSVpvf("Can't load '%" SVf "' for module %s: %" SVf, SVfARG(file), name,
                                             SVfARG(error))));
    }
    av_push(get_av("DynaLoader::dl_librefs", GV_ADD | GV_ADDMULTI), newSVsv(libref));
    SV *symbol = call_scalar(aTHX_ "DynaLoader::dl_find_symbol", libref, bootname);
    if (!SvTRUE(symbol))
        carp_croak(aTHX_ sv_2mortal(newSVpvf("Can't find '%" SVf "' symbol in %" SVf "\n", SVfARG(bootname),
                                             SVfARG(file))));
    av_push(get_av("DynaLoader::dl_modules", GV_ADD | GV_ADDMULTI), newSVsv(module));
    SV *xs = call_scalar(aTHX_ "DynaLoader::dl_install_xsub",
                             sv_2mortal(newSVpvf("%s::bootstrap", name)), symbol, file);
    av_push(get_av("DynaLoader::dl_shared_objects", GV_ADD | GV_ADDMULTI), newSVsv(file));

    // The bootstrap gets the arguments of this call, or the module alone.
    SP = PL_stack_base + ax - 1 + items;
    if (items == 0)
        XPUSHs(module);
    PUTBACK;
    XSRETURN(hand_on(aTHX_ ax, xs));
}

} // namespace

void warm_take_over_xsloader(pTHX)
{
    GV *gv = gv_fetchpvs("XSLoader::load", GV_ADD, SVt_PVCV);
    CV *load = GvCV(gv);
    if (!load || get_sv(ORIGINAL_LOAD, 0))
        return;
    sv_setsv(get_sv(ORIGINAL_LOAD, GV_ADD | GV_ADDMULTI), sv_2mortal(newRV_inc(reinterpret_cast<SV *>(load))));
    // In the glob's place, as *XSLoader::load = sub {...} would put it, but
    // without the warning about a redefined sub that a program's -w
    // would make of it.
    CV *mine = newXS(nullptr, xs_xsloader_load, "xsloader.cpp");
    GvCV_set(gv, mine);
    GvCVGEN(gv) = 0;
    SvREFCNT_dec(reinterpret_cast<SV *>(load));
    mro_method_changed_in(GvSTASH(gv));
}
