/*
 * Holds the fixed Cloudflare data, the IPv4 ranges as CIDR text and the table from data-centre
 * codes to countries, and answers country lookups. countryOfColo builds a hash from the table on
 * its first call and only reads it afterwards, while coloCountryTable hands out the table itself,
 * so both give the same entries. Nothing here changes after it is built.
 */
#include "latency/cloudflare_addresses.h"

#include <QHash>

namespace tarnix {

namespace {

// Data-centre code (upper case) -> country, grouped by country.
constexpr std::array<ColoCountry, 226> kColoCountries{{
    {"DXB", "AE"}, {"EVN", "AM"}, {"LAD", "AO"}, {"EZE", "AR"}, {"VIE", "AT"}, {"BNE", "AU"}, {"ADL", "AU"},
    {"MEL", "AU"}, {"PER", "AU"}, {"SYD", "AU"}, {"CGP", "BD"}, {"DAC", "BD"}, {"BRU", "BE"}, {"SOF", "BG"},
    {"BAH", "BH"}, {"CWB", "BR"}, {"FOR", "BR"}, {"POA", "BR"}, {"GIG", "BR"}, {"GRU", "BR"}, {"NAS", "BS"},
    {"YYC", "CA"}, {"YUL", "CA"}, {"YOW", "CA"}, {"YXE", "CA"}, {"YYZ", "CA"}, {"YVR", "CA"}, {"YWG", "CA"},
    {"GVA", "CH"}, {"ZRH", "CH"}, {"SCL", "CL"}, {"PEK", "CN"}, {"CKG", "CN"}, {"FUO", "CN"}, {"FOC", "CN"},
    {"CAN", "CN"}, {"HGH", "CN"}, {"HNY", "CN"}, {"LYA", "CN"}, {"TAO", "CN"}, {"SHA", "CN"}, {"SHE", "CN"},
    {"SJW", "CN"}, {"SZX", "CN"}, {"TSN", "CN"}, {"WUH", "CN"}, {"WUX", "CN"}, {"XIY", "CN"}, {"CGO", "CN"},
    {"XMN", "CN"}, {"NNG", "CN"}, {"KMG", "CN"}, {"CTU", "CN"}, {"HFE", "CN"}, {"NKG", "CN"}, {"TYN", "CN"},
    {"CSX", "CN"}, {"KWE", "CN"}, {"HAK", "CN"}, {"HRB", "CN"}, {"DLC", "CN"}, {"URC", "CN"}, {"LHW", "CN"},
    {"INC", "CN"}, {"HET", "CN"}, {"XNN", "CN"}, {"BOG", "CO"}, {"MDE", "CO"}, {"HAV", "CU"}, {"CUR", "CW"},
    {"NIC", "CY"}, {"PRG", "CZ"}, {"TXL", "DE"}, {"DUS", "DE"}, {"FRA", "DE"}, {"HAM", "DE"}, {"MUC", "DE"},
    {"JIB", "DJ"}, {"CPH", "DK"}, {"SDQ", "DO"}, {"ALG", "DZ"}, {"UIO", "EC"}, {"TLL", "EE"}, {"BCN", "ES"},
    {"MAD", "ES"}, {"HEL", "FI"}, {"MRS", "FR"}, {"CDG", "FR"}, {"EDI", "GB"}, {"LHR", "GB"}, {"MAN", "GB"},
    {"ATH", "GR"}, {"SKG", "GR"}, {"GUA", "GT"}, {"GUM", "GU"}, {"HKG", "HK"}, {"ZAG", "HR"}, {"BUD", "HU"},
    {"CGK", "ID"}, {"ORK", "IE"}, {"DUB", "IE"}, {"TLV", "IL"}, {"AMD", "IN"}, {"BLR", "IN"}, {"MAA", "IN"},
    {"HYD", "IN"}, {"CCU", "IN"}, {"BOM", "IN"}, {"NAG", "IN"}, {"DEL", "IN"}, {"BGW", "IQ"}, {"KEF", "IS"},
    {"MXP", "IT"}, {"FCO", "IT"}, {"KIN", "JM"}, {"AMM", "JO"}, {"KIX", "JP"}, {"NRT", "JP"}, {"NBO", "KE"},
    {"MBA", "KE"}, {"PNH", "KH"}, {"ICN", "KR"}, {"KWI", "KW"}, {"VTE", "LA"}, {"BEY", "LB"}, {"CMB", "LK"},
    {"VNO", "LT"}, {"LUX", "LU"}, {"RIX", "LV"}, {"CAS", "MA"}, {"KIV", "MD"}, {"ULN", "MN"}, {"MFM", "MO"},
    {"MRU", "MU"}, {"MLE", "MV"}, {"MEX", "MX"}, {"QRO", "MX"}, {"GDL", "MX"}, {"JHB", "MY"}, {"KUL", "MY"},
    {"MPM", "MZ"}, {"NOU", "NC"}, {"LOS", "NG"}, {"AMS", "NL"}, {"OSL", "NO"}, {"KTM", "NP"}, {"AKL", "NZ"},
    {"CHC", "NZ"}, {"WLG", "NZ"}, {"MCT", "OM"}, {"PTY", "PA"}, {"LIM", "PE"}, {"CEB", "PH"}, {"MNL", "PH"},
    {"ISB", "PK"}, {"KHI", "PK"}, {"LHE", "PK"}, {"WAW", "PL"}, {"SJU", "PR"}, {"LIS", "PT"}, {"ASU", "PY"},
    {"DOH", "QA"}, {"RUN", "RE"}, {"OTP", "RO"}, {"BEG", "RS"}, {"DME", "RU"}, {"LED", "RU"}, {"KGL", "RW"},
    {"JED", "SA"}, {"RUH", "SA"}, {"GOT", "SE"}, {"ARN", "SE"}, {"SIN", "SG"}, {"BKK", "TH"}, {"TUN", "TN"},
    {"IST", "TR"}, {"POS", "TT"}, {"TPE", "TW"}, {"DAR", "TZ"}, {"KBP", "UA"}, {"IAD", "US"}, {"ATL", "US"},
    {"BOS", "US"}, {"BUF", "US"}, {"CLT", "US"}, {"ORD", "US"}, {"CMH", "US"}, {"DFW", "US"}, {"DEN", "US"},
    {"DTW", "US"}, {"HNL", "US"}, {"IAH", "US"}, {"IND", "US"}, {"JAX", "US"}, {"MCI", "US"}, {"LAS", "US"},
    {"LAX", "US"}, {"MFE", "US"}, {"MEM", "US"}, {"MIA", "US"}, {"MSP", "US"}, {"MGM", "US"}, {"BNA", "US"},
    {"EWR", "US"}, {"ORF", "US"}, {"OMA", "US"}, {"PHL", "US"}, {"PHX", "US"}, {"PIT", "US"}, {"PDX", "US"},
    {"RIC", "US"}, {"SMF", "US"}, {"SLC", "US"}, {"SAT", "US"}, {"SAN", "US"}, {"SJC", "US"}, {"SEA", "US"},
    {"STL", "US"}, {"TPA", "US"}, {"ANC", "US"}, {"HAN", "VN"}, {"SGN", "VN"}, {"CPT", "ZA"}, {"DUR", "ZA"},
    {"JNB", "ZA"}, {"HRE", "ZW"},
}};

} // namespace

// The order matters to code that walks the list by index, as the round-robin samplers do: given
// these 15 ranges, draw 0 and draw 15 both use the first one. Each range then gets an equal share
// of draws whatever its size, so a /22 with 1024 addresses is drawn from as often as a /13 with
// 524288.
const QStringList& cloudflareIpRanges() {
    // Built once on the first call and shared by reference; a caller that wants a different list
    // has to copy it.
    static const QStringList ranges{
        QStringLiteral("173.245.48.0/20"),  QStringLiteral("103.21.244.0/22"),
        QStringLiteral("103.22.200.0/22"),  QStringLiteral("103.31.4.0/22"),
        QStringLiteral("141.101.64.0/18"),  QStringLiteral("108.162.192.0/18"),
        QStringLiteral("190.93.240.0/20"),  QStringLiteral("188.114.96.0/20"),
        QStringLiteral("197.234.240.0/22"), QStringLiteral("198.41.128.0/17"),
        QStringLiteral("162.158.0.0/15"),   QStringLiteral("104.16.0.0/13"),
        QStringLiteral("104.24.0.0/14"),    QStringLiteral("172.64.0.0/13"),
        QStringLiteral("131.0.72.0/22"),
    };
    return ranges;
}

// The entry count is part of the return type, so adding or removing a row means changing 226 here,
// in the header and at the table. One row too many fails to compile, but one too few compiles and
// leaves a last entry with null pointers.
const std::array<ColoCountry, 226>& coloCountryTable() {
    return kColoCountries;
}

// The keys are upper case, so the code is upper-cased before the lookup: "fra" becomes "FRA" and
// gives "DE". Blanks are not trimmed, so " FRA" misses and gives "US". A caller cannot tell that
// fallback from a real data centre in the United States.
QString countryOfColo(const QString& colo) {
    static const QHash<QString, QString> byCode = [] {
        // Runs once, during the initialisation of the static, which the language makes safe
        // against concurrent first calls. insert overwrites, so a code listed twice would keep the
        // country of its later row.
        QHash<QString, QString> h;
        for (const ColoCountry& c : kColoCountries)
            h.insert(QString::fromLatin1(c.colo), QString::fromLatin1(c.country));
        return h;
    }();
    const QString fallback = QStringLiteral("US");
    if (colo.isEmpty())
        return fallback;
    return byCode.value(colo.toUpper(), fallback);
}

} // namespace tarnix
