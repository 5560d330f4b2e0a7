/*
 * Moves server nodes between ServerNode values, JSON records and list texts, and derives the name
 * shown for a node. Reading goes from text to a parsed array to ServerNode::fromJson, whose field
 * helpers throw TypeError on the first value of the wrong kind, so a list is decoded completely or
 * not at all. Writing runs the other way through toJson. The functions keep no state between
 * calls, which lets the async variants run the same jobs on a worker thread.
 */
#include "nodes/server_node.h"

#include "core/json_fields.h"
#include "nodes/node_config.h"
#include "nodes/node_errors.h"

#include <QTimeZone>
#include <QtConcurrent/QtConcurrentRun>

namespace tarnix {

using nlohmann::ordered_json;

namespace {

QString fromStd(const std::string& s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
std::string toStd(const QString& s) {
    return s.toStdString();
}

// A null value means the key is missing; otherwise the message names the JSON type found. An "ip"
// of 5 gives: "ip" must be text, got number.
[[noreturn]] void fail(const QString& key, const char* expected, const ordered_json* value) {
    if (!value)
        throw TypeError(QStringLiteral("ServerNode: missing required key \"") + key + QStringLiteral("\""));
    throw TypeError(QStringLiteral("ServerNode: \"") + key + QStringLiteral("\" must be ") +
                    QLatin1String(expected) + QStringLiteral(", got ") + QLatin1String(value->type_name()));
}

// The pointer refers into json and is valid only while that object is alive and unchanged. A key
// holding JSON null yields a pointer, not nullptr, so requiredText reports null as a wrong type
// rather than as missing.
const ordered_json* find(const ordered_json& json, const char* key) {
    const auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
}

QString requiredText(const ordered_json& json, const char* key) {
    const ordered_json* v = find(json, key);
    if (!v || !v->is_string())
        fail(QLatin1String(key), "text", v);
    return fromStd(v->get_ref<const std::string&>());
}

int integerValue(const ordered_json& v, const char* key) {
    if (const std::optional<int> i = jsonInt(v))
        return *i;
    fail(QLatin1String(key), "an integer", &v);
}

// An empty text comes back as a set value, so reading keeps the difference between "" and null
// that optionalToJson writes.
std::optional<QString> optionalText(const ordered_json& json, const char* key) {
    const ordered_json* v = jsonField(json, key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        fail(QLatin1String(key), "text", v);
    return fromStd(v->get_ref<const std::string&>());
}

// Absent or null reads as false, but 1 or "true" throws instead of being converted.
bool flag(const ordered_json& json, const char* key) {
    const ordered_json* v = jsonField(json, key);
    if (!v)
        return false;
    if (!v->is_boolean())
        fail(QLatin1String(key), "a boolean", v);
    return v->get<bool>();
}

ordered_json optionalToJson(const std::optional<QString>& v) {
    return v ? ordered_json(toStd(*v)) : ordered_json(nullptr);
}

// Reads exactly `count` ASCII digits at `pos`; -1 when they are not there.
int digitsAt(QStringView s, qsizetype pos, int count) {
    // A result of zero or more also proves that the text reaches pos + count; fromIsoText relies
    // on this before it indexes separators.
    if (pos + count > s.size())
        return -1;
    int v = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = s[pos + i];
        if (c < u'0' || c > u'9')
            return -1;
        v = v * 10 + (c.unicode() - u'0');
    }
    return v;
}

} // namespace

// The conversion keeps the instant and changes only how it is expressed. Clamping keeps the
// microseconds within the three digits that toIsoText appends.
NodeTimestamp::NodeTimestamp(const QDateTime& dateTime, int extraMicros)
    : m_dateTime(dateTime.toLocalTime())
    , m_extraMicros(std::clamp(extraMicros, 0, 999)) {}

QString NodeTimestamp::toIsoText() const {
    if (!m_dateTime.isValid())
        return {};
    QString text = m_dateTime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    // Padded to three digits because they continue the milliseconds: .123 with 7 extra
    // microseconds becomes .123007, not .1237.
    if (m_extraMicros != 0)
        text += QStringLiteral("%1").arg(m_extraMicros, 3, 10, QLatin1Char('0'));
    return text;
}

// The date sits at fixed positions; from there pos walks over time, fraction and zone, and every
// accepted path must finish exactly at the end of the text. A date alone means local midnight.
std::optional<NodeTimestamp> NodeTimestamp::fromIsoText(const QString& input) {
    const QStringView s(input);
    const int year = digitsAt(s, 0, 4);
    const int month = digitsAt(s, 5, 2);
    const int day = digitsAt(s, 8, 2);
    // The digit checks come first: a valid day proves at least ten characters, so s[4] and s[7]
    // exist. The hour and minute test below works the same way.
    if (year < 0 || month < 0 || day < 0 || s[4] != u'-' || s[7] != u'-')
        return std::nullopt;
    const QDate date(year, month, day);
    if (!date.isValid())
        return std::nullopt;
    qsizetype pos = 10;
    int hour = 0, minute = 0, second = 0, micros = 0;
    if (pos < s.size() && (s[pos] == u'T' || s[pos] == u't' || s[pos] == u' ')) {
        hour = digitsAt(s, pos + 1, 2);
        minute = digitsAt(s, pos + 4, 2);
        if (hour < 0 || minute < 0 || s[pos + 3] != u':')
            return std::nullopt;
        pos += 6;
        if (pos < s.size() && s[pos] == u':') {
            second = digitsAt(s, pos + 1, 2);
            if (second < 0)
                return std::nullopt;
            pos += 3;
            if (pos < s.size() && (s[pos] == u'.' || s[pos] == u',')) {
                ++pos;
                // The first fraction digit is worth 100000 microseconds, each later one a tenth of
                // the one before. For .1234567 the sum is 123456; scale is then 0 and the seventh
                // digit is skipped, not rounded.
                int scale = 100000;
                const qsizetype start = pos;
                while (pos < s.size() && s[pos] >= u'0' && s[pos] <= u'9') {
                    if (scale > 0) {
                        micros += (s[pos].unicode() - u'0') * scale;
                        scale /= 10;
                    }
                    ++pos;
                }
                if (pos == start)
                    return std::nullopt;
            }
        }
    }
    // Milliseconds go into QTime and the rest is kept for the end: 123456 gives 123 here and 456
    // as extra microseconds. QTime rejects values such as hour 24 or second 60.
    const QTime time(hour, minute, second, micros / 1000);
    if (!time.isValid())
        return std::nullopt;
    QDateTime dateTime;
    // Testing for the end first also protects the s[pos] reads in the branches below.
    if (pos == s.size()) {
        dateTime = QDateTime(date, time, Qt::LocalTime);
    } else if ((s[pos] == u'Z' || s[pos] == u'z') && pos + 1 == s.size()) {
        dateTime = QDateTime(date, time, QTimeZone::utc());
    } else if (s[pos] == u'+' || s[pos] == u'-') {
        const int sign = s[pos] == u'-' ? -1 : 1;
        const int oh = digitsAt(s, pos + 1, 2);
        qsizetype mpos = pos + 3;
        if (mpos < s.size() && s[mpos] == u':')
            ++mpos;
        const int om = digitsAt(s, mpos, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59 || mpos + 2 != s.size())
            return std::nullopt;
        // For -05:30 the offset is -(5 * 3600 + 30 * 60) = -19800 seconds.
        dateTime = QDateTime(date, time, QTimeZone(sign * (oh * 3600 + om * 60)));
    } else {
        return std::nullopt;
    }
    // Also catches offsets up to 23:59 that QTimeZone does not support.
    if (!dateTime.isValid())
        return std::nullopt;
    return NodeTimestamp(dateTime, micros % 1000);
}

ordered_json ServerNode::toJson() const {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // keys in the written text.
    ordered_json j = ordered_json::object();
    j["id"] = toStd(id);
    j["name"] = toStd(name);
    j["location"] = toStd(location);
    j["ip"] = toStd(ip);
    j["port"] = port;
    j["ping"] = ping;
    j["downloadSpeed"] = downloadSpeed;
    j["isSelected"] = isSelected;
    j["isCustom"] = isCustom;
    j["protocol"] = optionalToJson(protocol);
    j["shareLink"] = optionalToJson(shareLink);
    j["addedTime"] = addedTime ? ordered_json(toStd(addedTime->toIsoText())) : ordered_json(nullptr);
    j["v2rayConfig"] = v2rayConfig ? *v2rayConfig : ordered_json(nullptr);
    j["subscriptionId"] = optionalToJson(subscriptionId);
    j["subscriptionName"] = optionalToJson(subscriptionName);
    return j;
}

ServerNode ServerNode::fromJson(const ordered_json& json) {
    if (!json.is_object())
        throw TypeError(QStringLiteral("ServerNode: expected a JSON object, got ") +
                        QLatin1String(json.type_name()));
    ServerNode n;
    n.id = requiredText(json, "id");
    n.name = requiredText(json, "name");
    n.location = requiredText(json, "location");
    n.ip = requiredText(json, "ip");
    // Looked up with find, not jsonField, because port is required although the struct has a
    // default: null must fail instead of leaving 0.
    const ordered_json* port = find(json, "port");
    if (!port)
        fail(QStringLiteral("port"), "an integer", nullptr);
    n.port = integerValue(*port, "port");
    if (const ordered_json* ping = jsonField(json, "ping"))
        n.ping = integerValue(*ping, "ping");
    if (const ordered_json* speed = jsonField(json, "downloadSpeed")) {
        if (!speed->is_number())
            fail(QStringLiteral("downloadSpeed"), "a number", speed);
        n.downloadSpeed = speed->get<double>();
    }
    n.isSelected = flag(json, "isSelected");
    n.isCustom = flag(json, "isCustom");
    n.protocol = optionalText(json, "protocol");
    n.shareLink = optionalText(json, "shareLink");
    if (const auto added = optionalText(json, "addedTime")) {
        n.addedTime = NodeTimestamp::fromIsoText(*added);
        if (!n.addedTime)
            throw TypeError(QStringLiteral("ServerNode: \"addedTime\" is not an ISO-8601 date and time: ") +
                            added->left(40));
    }
    if (const ordered_json* config = jsonField(json, "v2rayConfig")) {
        // Keeps the field's promise to hold an object whenever it is set.
        if (!config->is_object())
            fail(QStringLiteral("v2rayConfig"), "a map", config);
        n.v2rayConfig = *config;
    }
    n.subscriptionId = optionalText(json, "subscriptionId");
    n.subscriptionName = optionalText(json, "subscriptionName");
    return n;
}

bool isCloudflareNode(const ServerNode& node) {
    return node.id.startsWith(QLatin1String(kCloudflareIdPrefix));
}

// An unset subscriptionId counts as no subscription; any set value other than the built-in id
// makes it a user subscription.
bool isUserSubscriptionNode(const ServerNode& node) {
    return node.subscriptionId && *node.subscriptionId != QLatin1String(kBuiltInSubscriptionId);
}

namespace {

bool isAsciiDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// The digits of the first "PS" followed by at least one ASCII digit, or an empty text.
QString psDigits(const QString& name) {
    // Goes on past a PS without digits: in "PS-PS12" the match at 0 fails and the one at 3 returns
    // "12".
    for (qsizetype i = name.indexOf(QLatin1String("PS")); i >= 0;
         i = name.indexOf(QLatin1String("PS"), i + 1)) {
        qsizetype end = i + 2;
        while (end < name.size() && isAsciiDigit(name[end]))
            ++end;
        if (end > i + 2)
            return name.mid(i + 2, end - i - 2);
    }
    return {};
}

// Walks back from the end: "Node 12" gives "12", and a name without final digits gives an empty
// text.
QString trailingDigits(const QString& name) {
    qsizetype start = name.size();
    while (start > 0 && isAsciiDigit(name[start - 1]))
        --start;
    return name.mid(start);
}

} // namespace

// The first matching rule wins, so the order matters. A custom node without a subscription keeps
// its name even if it starts with FR or PS. FR12 becomes the freeNode text plus 12. Names without
// the needed digits fall through to the next rule and in the end stay unchanged.
QString nodeDisplayName(const TextLookup& texts, const ServerNode& node) {
    if (node.isCustom && !node.subscriptionId)
        return node.name;
    if (node.name.startsWith(QLatin1String("FR")))
        return texts(QStringLiteral("freeNode")) + node.name.mid(2);
    if (node.subscriptionId == QLatin1String(kBuiltInSubscriptionId) ||
        node.name.startsWith(QLatin1String("PS"))) {
        const QString digits = psDigits(node.name);
        if (!digits.isEmpty())
            return texts(QStringLiteral("pubNode")) + digits;
    }
    if (isUserSubscriptionNode(node)) {
        const QString digits = trailingDigits(node.name);
        if (!digits.isEmpty())
            return texts(QStringLiteral("subNode")) + digits;
    }
    return node.name;
}

QString encodeJsonList(const std::vector<ordered_json>& list) {
    // Written element by element, as the list's own text: no copy of the whole list is made.
    return fromStd(encodeRecordList(list, {}, nullptr));
}

QString encodeServerNodeList(const std::vector<ServerNode>& list) {
    std::vector<ordered_json> items;
    items.reserve(list.size());
    for (const auto& node : list)
        items.push_back(node.toJson());
    return encodeJsonList(items);
}

std::vector<ordered_json> decodeJsonMapList(const QString& text) {
    // Not const, so that the elements can be moved out below. Text that is not JSON throws
    // parse_error here.
    ordered_json parsed = ordered_json::parse(text.toStdString());
    if (!parsed.is_array())
        throw TypeError(QStringLiteral("expected a JSON list, got ") + QLatin1String(parsed.type_name()));
    std::vector<ordered_json> out;
    out.reserve(parsed.size());
    for (auto& item : parsed) {
        if (!item.is_object())
            throw TypeError(QStringLiteral("list element must be a map, got ") +
                            QLatin1String(item.type_name()));
        out.push_back(std::move(item)); // each element is large (a whole node configuration)
    }
    return out;
}

// Unlike decodeJsonMapList it also checks the fields, and one bad node discards the whole result.
std::vector<ServerNode> decodeServerNodeList(const QString& text) {
    const ordered_json parsed = ordered_json::parse(text.toStdString());
    if (!parsed.is_array())
        throw TypeError(QStringLiteral("expected a JSON list, got ") + QLatin1String(parsed.type_name()));
    std::vector<ServerNode> out;
    out.reserve(parsed.size());
    for (const auto& item : parsed)
        out.push_back(ServerNode::fromJson(item));
    return out;
}

// The lambda owns the list, so the caller's data may change or go away while the job runs.
QFuture<QString> encodeJsonListAsync(std::vector<ordered_json> list) {
    return QtConcurrent::run([list = std::move(list)] { return encodeJsonList(list); });
}

QFuture<std::vector<ordered_json>> decodeJsonMapListAsync(QString text) {
    return QtConcurrent::run([text = std::move(text)] { return decodeJsonMapList(text); });
}

QFuture<std::vector<ServerNode>> decodeServerNodeListAsync(QString text) {
    return QtConcurrent::run([text = std::move(text)] { return decodeServerNodeList(text); });
}

} // namespace tarnix
