/*
 * Holds the two name tables that a renamed file is matched against: a set searched for a whole
 * extension, and a list of wildcard masks walked from front to back. Each is a constant static
 * inside its own function, built by the first call and handed out by reference.
 * MatchesRansomwareExtension asks the set first and turns to the masks only on a miss, so a listed
 * extension is reported even where a mask would match too.
 */
#include "detection/heuristics/RansomwareTables.h"

namespace Morvane::Dravik::Tervalis::Detection {

// A lookup compares the whole extension, dot included, so each variant in this set has an entry of
// its own: .cerber, .cerber2 and .cerber3 are three entries. Some entries hold further dots or a
// blank, such as .7z.encrypted and .breaking bad, and they too are compared as one text. The
// caller returns and logs the element found, so the spelling used here is the one the log shows.
const PathSet& RansomwareExtensions()
{
    // A local static is built once, even when several threads make the first call together; the
    // others wait until it is complete. Being const, it can then be read without a lock. A new
    // entry needs its leading dot, while its letter case and its place in the list have no effect,
    // and a duplicate is dropped. Characters outside ASCII are written as escapes, so the names do
    // not depend on the encoding the compiler assumes for the source.
    static const PathSet extensions{
        L".!emc", L".0x0", L".1999", L".1txt", L".6fkr8d", L".73i87a",
        L".777", L".7h9r", L".7z.encrypted", L".7zipper", L".8637", L".8lock8",
        L".96e2", L"._airacropencrypted!", L"._ryp", L".a19", L".a5zfn", L".a9v9ahu4",
        L".aaa", L".abc", L".adk", L".adr", L".aes", L".aes-ni",
        L".aes256", L".aes_ni_0day", L".aesir", L".afd", L".aga", L".airacropencrypted!",
        L".akaibvn", L".alcatraz", L".amba", L".amnesia", L".android", L".angleware",
        L".anon", L".ap19", L".asdasdasd", L".atlas", L".axx", L".b10cked",
        L".b5c6", L".barrax", L".bart", L".bart.zip", L".better_call_saul", L".bitstak",
        L".bleep", L".bleepyourfiles", L".bloc", L".blocatto", L".bloccato", L".braincrypt",
        L".breaking bad", L".breaking_bad", L".bript", L".btc", L".btc-help-you", L".btc.kkk.fun.gws",
        L".btcbtcbtc", L".btcware", L".canihelpyou", L".cawwcca", L".cbf", L".ccc",
        L".cccrrrppp", L".ceber3", L".cerber", L".cerber2", L".cerber3", L".cfk",
        L".chip", L".cifgksaffsfyghd", L".clf", L".cloud", L".code", L".coded",
        L".coin", L".comrade", L".conficker", L".contact_here_to_recover_your_files.txt", L".coverton", L".cradle",
        L".crashed", L".crh8", L".crime", L".crinf", L".criptiko", L".criptokod",
        L".cripttt", L".crjocker", L".crjoker", L".crptrgr", L".crptxxx", L".crrrt",
        L".cry", L".cryp1", L".crypt", L".crypt1", L".crypt38", L".crypted",
        L".crypted000007", L".crypted_file", L".crypto", L".cryptobyte", L".cryptolocker", L".cryptoshiel",
        L".cryptoshield", L".cryptotorlocker2015!", L".cryptowall", L".crypttt", L".cryptz", L".crypz",
        L".crysis", L".ctb2", L".ctbl", L".ctbl2", L".czvxce", L".d4nk",
        L".da_vinci_code", L".dale", L".damage", L".darkness", L".dcrypt", L".decrypt2017",
        L".decryptional", L".ded", L".deria", L".dexter", L".dharma", L".do_not_change_the_file_name.cryp",
        L".domino", L".doomed", L".duhust", L".dxxd", L".ecc", L".eclr",
        L".edgel", L".encedrsa", L".enciphered", L".encoderpass", L".encr", L".encrypt",
        L".encrypted", L".encrypted.locked", L".encryptedaes", L".encryptedped", L".encryptedrsa", L".encryptedyourfiles",
        L".encryptile", L".enigma", L".enjey", L".epic", L".evil", L".evillock",
        L".exotic", L".exploit", L".exx", L".ezz", L".fantom", L".file0locked",
        L".filegofprencrp", L".fileiscryptedhard", L".filock", L".firecrypt", L".flyper", L".frtrss",
        L".fuck", L".fuck_you", L".fucked", L".fuckyourdata", L".fun", L".gangbang",
        L".gefickt", L".gembok", L".getrekt", L".gg", L".globe", L".good",
        L".gsupport3", L".gui", L".gws", L".gws.porno", L".h3ll", L".ha3",
        L".hakunamatata", L".hannah", L".happy", L".happydayzz", L".harzhuangzi", L".hasp",
        L".haters", L".hb15", L".hcked", L".heisenberg", L".helpmeencedfiles", L".herbst",
        L".hnumkhotep", L".hnyear", L".how_to_decrypt.txt", L".how_to_get_back.txt", L".hush", L".i'want money",
        L".iaufkakfhsaraf", L".id-3044989498_x3m", L".id-7es642406.cry", L".infected", L".isis", L".iwant",
        L".iwanthelpuuu", L".jeepers", L".jey", L".jse", L".justbtcwillhelpyou", L".k0stya",
        L".keepcalm", L".kencf", L".keyh0les", L".keyholes", L".keyz", L".keyz.keyh0les",
        L".kilit", L".killedxxx", L".kimcilware", L".kimcilware.locked", L".kirked", L".kkk",
        L".kok", L".korrektor", L".kostya", L".kr3", L".kraken", L".kratos",
        L".krypted", L".l0cked", L".lambda.l0cked", L".lambda.locked", L".lambda_l0cked", L".lckd",
        L".lechiffre", L".legion", L".lesli", L".letmetrydecfiles", L".lfk", L".lock75",
        L".lock93", L".locked", L".locked-by-mafia", L".locked3", L".lockout", L".locky",
        L".lol!", L".loli", L".lovewindows", L".loveyouisreal", L".magic", L".magic_software_syndicate",
        L".maktub", L".matrix", L".maya", L".merry", L".micro", L".mikoyan",
        L".mole", L".mrcr1", L".msj", L".neitrino", L".nm4", L".no_more_ransom",
        L".nochance", L".noproblemwedecfiles", L".nuclear55", L".numberdot", L".odcodc", L".odin",
        L".okokokokok", L".omg!", L".one", L".one-we_can-help_you", L".onion", L".only-we_can-help_you",
        L".oops", L".oor", L".oshit", L".osiris", L".otherinformation", L".p5tkjw",
        L".padcrypt", L".paybtcs", L".payfordecrypt", L".paymds", L".paymrts", L".payms",
        L".paymst", L".payransom", L".paytounlock", L".pdcr", L".pegs1", L".pizdec",
        L".plauge17", L".poar2w", L".porno", L".porno.pornoransom", L".pornoransom", L".poshkoder",
        L".potato", L".powerfulldecrypt", L".powned", L".pr0tect", L".psh", L".purge",
        L".pzdc", L".r.i.p", L".r16m01d05", L".r4a", L".r5a", L".rad",
        L".radamant", L".raid10", L".ranranranran", L".ransom", L".rare1", L".razarac",
        L".razy", L".razy1337", L".rdm", L".rdmk", L".read_me.txt", L".rekt",
        L".remind", L".revenge", L".rip", L".rmcm1", L".rnsmwr", L".rokku",
        L".rrk", L".rsnslocked", L".rsplited", L".rtyrtyrty", L".ryp", L".sage",
        L".salsa222", L".sanction", L".scl", L".securecrypte", L".securecrypted", L".serp",
        L".serpent", L".sgood", L".shino", L".shit", L".sifreli", L".silent",
        L".skjdthghh", L".sport", L".sshxkej", L".stn", L".supercrypt", L".surprise",
        L".szesnl", L".szf", L".thor", L".tmp.exe", L".toxcrypt", L".trun",
        L".ttt", L".tzu", L".udz2j8mv", L".unavailable", L".usr0", L".vault",
        L".vbransom", L".velikasrbija", L".venusf", L".venusp", L".vforvendetta", L".vindows",
        L".vscrypt", L".vvv", L".vxlock", L".wallet", L".warn_wallet", L".wcry",
        L".wncry", L".wncryt", L".weareyourfriends", L".weencedufiles", L".wflx", L".whatthefuck",
        L".where_my_files.txt", L".whereisyourfiles", L".windows10", L".wowreadfordecryp", L".wowwhereismyfiles", L".wuciwug",
        L".www", L".x3m", L".x3mpro", L".xbtl", L".xcrypt", L".xorist",
        L".xort", L".xrnt", L".xrtn", L".xtbl", L".xxx", L".xyz",
        L".yakes", L".youransom", L".yourransom", L".ytbl", L".z81928819", L".zc3791",
        L".zcrypt", L".zendr4", L".zepto", L".zimbra", L".zino", L".zorro",
        L".zxz", L".zycrypt", L".zyklon", L".zzz", L".zzzz", L".zzzzz",
        L".{cryptendblackdc}",
        // Three names in non-ASCII script, each as it is stored in the table of known extensions
        // (the UTF-8 bytes read as Windows-1252) and in its proper form, the one a file name has.
        L".\u00D0\u00BA\u00D0\u00B8\u00D0\u00B1\u00D0\u00B5\u00D1\u20AC \u00D1\u20AC\u00D0\u00B0\u00D0\u00B7\u00D0\u00B2\u00D0\u00B5\u00D1\u201A\u00D0\u00B2\u00D0\u00B8\u00D1\u201A\u00D0\u00B5\u00D0\u00BB\u00D1\u0152", L".\u043A\u0438\u0431\u0435\u0440 \u0440\u0430\u0437\u0432\u0435\u0442\u0432\u0438\u0442\u0435\u043B\u044C",
        L".\u00E5\u00B7\u00B2\u00E5\u0160\u00A0\u00E5\u00AF\u2020", L".\u5DF2\u52A0\u5BC6",
        L".\u00EC\u2022\u201D\u00ED\u02DC\u00B8\u00ED\u2122\u201D\u00EB\u0090\u00A8", L".\uC554\uD638\uD654\uB428",
    };
    // The set lives until the program destroys its statics at exit, so a caller may keep the
    // reference, as HeuristicExtension.cpp does. Returning it by value would copy hundreds of
    // strings for each rename tested.
    return extensions;
}

// Covers names whose extension varies too much to be listed. A star stands for any run of
// characters: *.*locked asks for a dot somewhere and for locked at the very end, so
// report.docx.mylocked matches although .mylocked is not in the set. A mask with a closing star,
// such as *.okean*, lets more text follow, so a.okean-7 matches as well.
const std::vector<std::wstring>& RansomwareExtensionMasks()
{
    // A vector and not a set, because order counts: the search stops at the first mask that
    // matches and reports that one. The path a.okean.mylocked fits both *.*locked and *.okean*,
    // and the former is returned because it stands earlier. A name that matches nothing is tried
    // against each mask, so a further entry adds work to every ordinary rename.
    static const std::vector<std::wstring> masks{
        L"*.*cry", L"*.*crypto", L"*.*darkness", L"*.*exx", L"*.*kb15", L"*.*kraken", L"*.*locked",
        L"*.*nochance", L"*.*obleep", L"*.31342e30362e32303136*", L"*.31392e30362e32303136_*",
        L"*.cryptotorlocker*", L"*.hydracrypt_id*", L"*.hydracrypt_id_*", L"*.locked-*", L"*.okean*",
        L"*.realfs0ciety*", L"*.unbrecrypt_id_*", L"*.zypto*", L"*.~hl*",
    };
    // The loop in MatchesRansomwareExtension walks this vector in place and copies only the mask
    // that matches.
    return masks;
}

}  // namespace Morvane::Dravik::Tervalis::Detection
