#include "config/tests/FuzzSeeds.h"

namespace Morvane::Dravik::Testing {

std::vector<std::string> FuzzSeeds()
{
    const std::string cfg = "xmlns:cfg=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg\" "
                            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";
    const std::string location =
        " xsi:schemaLocation=\"http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg filtering_lists.xsd\"";
    return {
        "",
        "<a/>",
        "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
        "<cfg:TervalisFilteringList " + cfg + location +
            " xsi:type=\"cfg:PathFilteringList\"><Version>3</Version><PathInfos><Path>C:\\a</Path>"
            "<Reason>MANUAL</Reason></PathInfos><PathInfos><Path>b</Path></PathInfos></cfg:TervalisFilteringList>",
        "<cfg:TervalisFilteringList " + cfg + location +
            " xsi:type=\"cfg:HashFilteringList\"><Version>1</Version>"
            "<Hash>0123456789abcdef0123456789ABCDEF01234567</Hash></cfg:TervalisFilteringList>",
        "<cfg:TervalisFilteringList " + cfg +
            " xsi:type=\"cfg:ConnectionFilteringList\"><Version>2</Version><Connection>host\\user</Connection>"
            "</cfg:TervalisFilteringList>",
        "<cfg:Update " + cfg +
            "><Version>7</Version><Date>2021-03-04</Date><Items><Add>a</Add><Remove>b</Remove></Items></cfg:Update>",
        "<cfg:Index " + cfg +
            "><ProductUpdate><ProductVersion>1</ProductVersion><ComponentUpdate><Name>lists</Name>"
            "<FileNameBase>lists_</FileNameBase><MostRecentUpdate>12</MostRecentUpdate></ComponentUpdate>"
            "</ProductUpdate></cfg:Index>",
        "<cfg:Paths " + cfg +
            "><Add xsi:type=\"cfg:LocalPath\"><SubPath>x</SubPath><AccessMask>WRITE</AccessMask><Path>C:\\p</Path></Add>"
            "<Add xsi:type=\"cfg:PathFromEnvVar\"><EnvVar>ProgramData</EnvVar></Add>"
            "<Add xsi:type=\"cfg:PathFromPredefinedLocation\"><Location>WINDOWS</Location></Add>"
            "<Remove xsi:type=\"cfg:PathFromRegistry\"><Key>SOFTWARE\\A</Key><Value>Path</Value></Remove>"
            "<Remove><SubPath>y</SubPath></Remove></cfg:Paths>",
        "<cfg:M " + cfg +
            "><Add><Path xsi:type=\"cfg:LocalPath\"><Path>C:\\m</Path></Path><StartBytes>0</StartBytes>"
            "<CountBytes>4096</CountBytes></Add></cfg:M>",
        "<a xmlns:p=\"urn:not:ours\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"p:X\"/>",
        "<a xsi:schemaLocation=\"http://x http://127.0.0.1:9/x.xsd\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"/>",
        "<a><b>text<!--c--><![CDATA[d]]></b>&amp;&lt;&#x10FFFF;</a>",
        "<a></b>",
    };
}

}  // namespace Morvane::Dravik::Testing
