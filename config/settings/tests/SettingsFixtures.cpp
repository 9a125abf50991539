/*
 * Holds complete XML documents as constant strings: base settings, updates to them, and
 * statistics. Raw literals keep backslashes and line breaks exactly as typed, so Windows paths
 * must not be escaped, and the text ends with one newline after the root's end tag. The
 * declaration must stay right behind the opening delimiter, since XML allows nothing before it.
 * Only root elements carry a prefix; with no default namespace declared, their children are in no
 * namespace. A const pointer at namespace scope has internal linkage unless an earlier extern
 * declaration is visible, so use from other sources depends on the included header.
 */
#include "config/settings/tests/SettingsFixtures.h"

namespace Morvane::Dravik::Testing {

// The full settings document, with the elements that TervalisMinimalFixture leaves out. Some names
// repeat at different levels: Enabled stands under the root and under Updates, and Port is 8080
// under HTTP but 9443 under InterruptAlerter, so a value must be looked up through its parent.
// SendTelemetry is written out as false, which lets a reader tell an explicit false from an absent
// element. The xsi:type on TelemetryQuentaConfigPath picks the concrete path type, and its cfg
// prefix must stay bound on the root or the type name cannot be resolved.
const char* const TervalisFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<cfg:TervalisConfig xmlns:cfg="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg tervalis.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd">

  <Version>12</Version>

  <Enabled>true</Enabled>

  <RemovableDriveProtection>true</RemovableDriveProtection>

  <NetworkFileProtection>true</NetworkFileProtection>

  <CryptominingProtection>true</CryptominingProtection>

  <FileServerProtection>false</FileServerProtection>

  <OldConfigRetention>true</OldConfigRetention>

  <AuthenticationRequired>true</AuthenticationRequired>

  <RecoveredFilesFolder>C:\ProgramData\Morvane\Tervalis\Recovered</RecoveredFilesFolder>

  <Cache>
    <FileInfoTTLHours>24</FileInfoTTLHours>
    <SignatureVerifierTTLHours>48</SignatureVerifierTTLHours>
    <CacheCleanUpIntervalMinutes>15</CacheCleanUpIntervalMinutes>
    <ProcessHeuristicsCleanUpIntervalMinutes>10</ProcessHeuristicsCleanUpIntervalMinutes>
    <ProcessInfoCleanUpIntervalHours>12</ProcessInfoCleanUpIntervalHours>
    <SuspiciousProcessCleanUpIntervalHours>6</SuspiciousProcessCleanUpIntervalHours>
  </Cache>

  <Metrics>
    <AnalyticsSendingIntervalMinutes>60</AnalyticsSendingIntervalMinutes>
    <AnalyticsURL>https://analytics.example.com/events</AnalyticsURL>
    <GraphUpdateIntervalSeconds>5</GraphUpdateIntervalSeconds>
    <StatisticsSerializationIntervalSeconds>300</StatisticsSerializationIntervalSeconds>
    <TelemetrySendingIntervalSeconds>120</TelemetrySendingIntervalSeconds>
    <TelemetryURL>https://telemetry.example.com/upload</TelemetryURL>
    <TelemetryBatchSize>100</TelemetryBatchSize>
    <SendTelemetry>false</SendTelemetry>
    <TelemetryQuentaConfigPath xsi:type="cfg:PathFromEnvVar">
      <SubPath>Morvane\Quenta\config.json</SubPath>
      <EnvVar>ProgramData</EnvVar>
    </TelemetryQuentaConfigPath>
  </Metrics>

  <Snapshot>
    <MaxSizeMB>2048</MaxSizeMB>
    <SizePercent>10</SizePercent>
  </Snapshot>

  <Updates>
    <Enabled>true</Enabled>
    <IntervalMinutes>240</IntervalMinutes>
    <BaseURL>https://cdn.example.com/tervalis</BaseURL>
  </Updates>

  <HTTP>
    <Port>8080</Port>
    <Threads>4</Threads>
  </HTTP>

  <InterruptAlerter>
    <Address>127.0.0.1</Address>
    <Target>/alerts</Target>
    <Port>9443</Port>
    <TimeOutSeconds>10</TimeOutSeconds>
    <SendIntervalSeconds>30</SendIntervalSeconds>
  </InterruptAlerter>

  <AuthFailureAlertIntervalSeconds>600</AuthFailureAlertIntervalSeconds>

  <UserActionManager>
    <CleanUpIntervalMinutes>30</CleanUpIntervalMinutes>
    <ActionExpireDurationMinutes>1440</ActionExpireDurationMinutes>
  </UserActionManager>

  <PlanId>plan-7</PlanId>

  <LogLevel>LOG_INFO</LogLevel>

</cfg:TervalisConfig>
)xml";

// The same document as TervalisFixture with six elements removed: RecoveredFilesFolder,
// SendTelemetry and TelemetryQuentaConfigPath inside Metrics, InterruptAlerter, UserActionManager
// and PlanId. They are absent altogether, not present and empty, so they stand for unset values.
// All remaining values equal those of the full document; for example, Version is 12 and
// AuthFailureAlertIntervalSeconds is 600 in both. Change a shared value in both places, or the two
// will differ by more than the optional parts. Metrics itself stays, because only two of its
// children are dropped.
const char* const TervalisMinimalFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<cfg:TervalisConfig xmlns:cfg="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg tervalis.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd">

  <Version>12</Version>

  <Enabled>true</Enabled>

  <RemovableDriveProtection>true</RemovableDriveProtection>

  <NetworkFileProtection>true</NetworkFileProtection>

  <CryptominingProtection>true</CryptominingProtection>

  <FileServerProtection>false</FileServerProtection>

  <OldConfigRetention>true</OldConfigRetention>

  <AuthenticationRequired>true</AuthenticationRequired>

  <Cache>
    <FileInfoTTLHours>24</FileInfoTTLHours>
    <SignatureVerifierTTLHours>48</SignatureVerifierTTLHours>
    <CacheCleanUpIntervalMinutes>15</CacheCleanUpIntervalMinutes>
    <ProcessHeuristicsCleanUpIntervalMinutes>10</ProcessHeuristicsCleanUpIntervalMinutes>
    <ProcessInfoCleanUpIntervalHours>12</ProcessInfoCleanUpIntervalHours>
    <SuspiciousProcessCleanUpIntervalHours>6</SuspiciousProcessCleanUpIntervalHours>
  </Cache>

  <Metrics>
    <AnalyticsSendingIntervalMinutes>60</AnalyticsSendingIntervalMinutes>
    <AnalyticsURL>https://analytics.example.com/events</AnalyticsURL>
    <GraphUpdateIntervalSeconds>5</GraphUpdateIntervalSeconds>
    <StatisticsSerializationIntervalSeconds>300</StatisticsSerializationIntervalSeconds>
    <TelemetrySendingIntervalSeconds>120</TelemetrySendingIntervalSeconds>
    <TelemetryURL>https://telemetry.example.com/upload</TelemetryURL>
    <TelemetryBatchSize>100</TelemetryBatchSize>
  </Metrics>

  <Snapshot>
    <MaxSizeMB>2048</MaxSizeMB>
    <SizePercent>10</SizePercent>
  </Snapshot>

  <Updates>
    <Enabled>true</Enabled>
    <IntervalMinutes>240</IntervalMinutes>
    <BaseURL>https://cdn.example.com/tervalis</BaseURL>
  </Updates>

  <HTTP>
    <Port>8080</Port>
    <Threads>4</Threads>
  </HTTP>

  <AuthFailureAlertIntervalSeconds>600</AuthFailureAlertIntervalSeconds>

  <LogLevel>LOG_INFO</LogLevel>

</cfg:TervalisConfig>
)xml";

// An update that goes with TervalisFixture: its Version is 13 against 12 there. It carries only a
// version, a date and one changed value, so the other settings are simply not mentioned.
// TelemetryQuentaConfigPath sits directly under the root here, while the full document nests it
// inside Metrics, so the two need different lookups. Both the sub-path and the variable differ
// from the base, config.json becoming agent.json and ProgramData becoming ALLUSERSPROFILE, which
// shows a change that keeps either old half.
const char* const TervalisUpdateFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<cfg:Update xmlns:cfg="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg tervalis_update.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd">

  <Version>13</Version>

  <Date>2024-03-09</Date>

  <TelemetryQuentaConfigPath xsi:type="cfg:PathFromEnvVar">
    <SubPath>Morvane\Quenta\agent.json</SubPath>
    <EnvVar>ALLUSERSPROFILE</EnvVar>
  </TelemetryQuentaConfigPath>

</cfg:Update>
)xml";

// Covers the three path types in one list. The first Exclude is a LocalPath with sub-path, mask
// and path; the second is a PathFromEnvVar with no SubPath; the third is a plain ExtendedPath
// holding only the pattern *.tmp. Include and Exclude entries repeat as direct children of the
// root, without a wrapping list element. In the second Include, the outer Path is the typed member
// and the inner Path is the text inside it, so a search by name at any depth would find both. The
// cloud cache timeout of 3600000 milliseconds is one hour.
const char* const FileProtectionFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<protection:TervalisFileProtection xmlns:protection="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg protection/file_protection.xsd">

  <Version>4</Version>

  <Heuristics>
    <AccessTimeIntervalSeconds>30</AccessTimeIntervalSeconds>
    <MaxAllowedChangeCount>20</MaxAllowedChangeCount>
    <FileCreateDeleteThresholdCount>5</FileCreateDeleteThresholdCount>
  </Heuristics>

  <AutoFileRestore>true</AutoFileRestore>

  <AutoTerminate>false</AutoTerminate>

  <WaitForUserAction>true</WaitForUserAction>

  <Enabled>true</Enabled>

  <CollectTelemetry>true</CollectTelemetry>

  <AllowUserAction>true</AllowUserAction>

  <Include>
    <Path xsi:type="common:PathFromEnvVar">
      <SubPath>Documents</SubPath>
      <EnvVar>USERPROFILE</EnvVar>
    </Path>
    <StartBytes>0</StartBytes>
    <CountBytes>4096</CountBytes>
  </Include>

  <Include>
    <Path xsi:type="common:LocalPath">
      <Path>D:\Data</Path>
    </Path>
    <StartBytes>512</StartBytes>
    <CountBytes>1024</CountBytes>
  </Include>

  <Exclude xsi:type="common:LocalPath">
    <SubPath>Temp</SubPath>
    <AccessMask>WRITE</AccessMask>
    <Path>C:\Windows</Path>
  </Exclude>

  <Exclude xsi:type="common:PathFromEnvVar">
    <EnvVar>TEMP</EnvVar>
  </Exclude>

  <Exclude xsi:type="common:ExtendedPath">
    <SubPath>*.tmp</SubPath>
  </Exclude>

  <ThreadInjection>
    <BlackList xsi:type="common:LocalPath">
      <Path>C:\Windows\explorer.exe</Path>
    </BlackList>
    <MultiThreadInjectionThreshold>3</MultiThreadInjectionThreshold>
  </ThreadInjection>

  <CloudWhiteList>
    <Enabled>true</Enabled>
    <Address>https://cwl.example.com/check</Address>
    <RequestTimeoutIntervalMilliseconds>5000</RequestTimeoutIntervalMilliseconds>
    <CacheTimeoutIntervalMilliseconds>3600000</CacheTimeoutIntervalMilliseconds>
  </CloudWhiteList>

</protection:TervalisFileProtection>
)xml";

// Changes set against FileProtectionFixture, version 5 after 4. The added include, D:\Data with
// 512 and 1024, is already the second Include there, so it exercises adding a duplicate. The
// removals name entries that exist: Documents under USERPROFILE, and TEMP. An include is added
// with its byte range but removed by path alone, so Remove carries the xsi:type itself.
// MaxAllowedChangeCount is -5, which an unsigned reader cannot represent. The interval and the
// injection threshold lie directly under the root, not inside Heuristics and ThreadInjection.
const char* const FileProtectionUpdateFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<protection:Update xmlns:protection="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg protection/file_protection_update.xsd">

  <Version>5</Version>

  <Date>2024-03-10</Date>

  <AccessTimeIntervalSeconds>45</AccessTimeIntervalSeconds>

  <MaxAllowedChangeCount>-5</MaxAllowedChangeCount>

  <Includes>
    <Add>
      <Path xsi:type="common:LocalPath">
        <Path>D:\Data</Path>
      </Path>
      <StartBytes>512</StartBytes>
      <CountBytes>1024</CountBytes>
    </Add>
    <Remove xsi:type="common:PathFromEnvVar">
      <SubPath>Documents</SubPath>
      <EnvVar>USERPROFILE</EnvVar>
    </Remove>
  </Includes>

  <Excludes>
    <Add xsi:type="common:LocalPath">
      <Path>E:\Scratch</Path>
    </Add>
    <Remove xsi:type="common:PathFromEnvVar">
      <EnvVar>TEMP</EnvVar>
    </Remove>
  </Excludes>

  <CollectTelemetry>false</CollectTelemetry>

  <MultiThreadInjectionThreshold>7</MultiThreadInjectionThreshold>

</protection:Update>
)xml";

// Version is 4294967295, or 2^32 - 1, the largest value an unsigned 32-bit integer can hold.
// Reading it into a signed 32-bit integer would overflow, and adding one in unsigned 32-bit
// arithmetic would wrap to 0. Model is a single unbroken run of text with no spaces or line breaks
// around it, and its two trailing equals signs belong to the value. Don't wrap or indent it for
// layout: in a raw literal, that whitespace would become part of the element's text.
const char* const MLAnalysisFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<ml:TervalisMLAnalysis xmlns:ml="http://schemas.morvane.com/Morvane/Dravik/Tervalis/ML/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/ML/Cfg ml_analyzer/ml_analysis.xsd">

  <Version>4294967295</Version>

  <CollectTelemetry>true</CollectTelemetry>

  <Model>eJzLSM3JyVcozy/KSQEAGgQEXQ==</Model>

</ml:TervalisMLAnalysis>
)xml";

// Unlike the other update documents, whose Version is one above their base, this one has 2 while
// MLAnalysisFixture has 4294967295, so the pair can't serve as an example of an increasing
// version. Both settings of the base change: CollectTelemetry goes from true to false, and Model
// gets a different text, this time without trailing equals signs. The root is again called Update,
// but in the ml namespace, so its local name alone does not tell it from the updates in the cfg
// and protection namespaces.
const char* const MLAnalysisUpdateFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<ml:Update xmlns:ml="http://schemas.morvane.com/Morvane/Dravik/Tervalis/ML/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/ML/Cfg ml_analyzer/ml_analysis_update.xsd">

  <Version>2</Version>

  <Date>2023-12-31</Date>

  <CollectTelemetry>false</CollectTelemetry>

  <Model>eJwrSS0uAQAEXQHB</Model>

</ml:Update>
)xml";

// Two vendors mark the extremes. The first fills each member, including two RestrictedPath entries
// of different types. The second keeps its four list containers as empty elements and has no
// RestrictedPath at all, because that element repeats directly under the vendor and has no
// container to leave empty. A reader must therefore accept both an empty element and a missing one
// as an empty list. The thumbprint is written in upper-case hex and the process hash in lower
// case, both 40 digits long, so a case-sensitive comparison depends on keeping the case as typed.
const char* const VendorProtectionFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<protection:TervalisVendorProtection xmlns:protection="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:vpcommon="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Vpc" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Vpc common/vendor_protection_common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg protection/vendor_protection.xsd">

  <Version>9</Version>

  <Enabled>true</Enabled>

  <RestrictionAccessMap>
    <VendorAccessMap>
      <VendorName>Contoso Backup</VendorName>
      <TrustedThumbprints>
        <Thumbprints>A1B2C3D4E5F60718293A4B5C6D7E8F9012345678</Thumbprints>
      </TrustedThumbprints>
      <TrustedIssuees>
        <Name>Contoso Ltd</Name>
        <Name>Contoso Signing CA</Name>
      </TrustedIssuees>
      <TrustedProcessHash>
        <Hash>0123456789abcdef0123456789abcdef01234567</Hash>
      </TrustedProcessHash>
      <RestrictedPath xsi:type="common:LocalPath">
        <SubPath>bin</SubPath>
        <AccessMask>READ_WRITE</AccessMask>
        <Path>C:\Program Files\Contoso</Path>
      </RestrictedPath>
      <RestrictedPath xsi:type="common:PathFromEnvVar">
        <SubPath>Contoso</SubPath>
        <EnvVar>ProgramData</EnvVar>
      </RestrictedPath>
      <RestrictedRegistry>
        <Key>SOFTWARE\Contoso\*</Key>
        <Value>SOFTWARE\Contoso\Backup\Path</Value>
      </RestrictedRegistry>
    </VendorAccessMap>
    <VendorAccessMap>
      <VendorName>Empty Vendor</VendorName>
      <TrustedThumbprints/>
      <TrustedIssuees/>
      <TrustedProcessHash/>
      <RestrictedRegistry/>
    </VendorAccessMap>
  </RestrictionAccessMap>

</protection:TervalisVendorProtection>
)xml";

// Carries a whole RestrictionAccessMap, not Add and Remove entries as the file protection update
// does. The two vendors have the same content as in VendorProtectionFixture but in reverse order,
// with Empty Vendor first, so a comparison that respects order sees a difference where one keyed
// by VendorName sees none. Version goes from 9 to 10, and Enabled is not mentioned. When a
// vendor's details change in the base document, repeat the change here, or the order will no
// longer be the only difference between the maps.
const char* const VendorProtectionUpdateFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<protection:Update xmlns:protection="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:vpcommon="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Vpc" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Vpc common/vendor_protection_common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg protection/vendor_protection_update.xsd">

  <Version>10</Version>

  <Date>2024-01-02</Date>

  <RestrictionAccessMap>
    <VendorAccessMap>
      <VendorName>Empty Vendor</VendorName>
      <TrustedThumbprints/>
      <TrustedIssuees/>
      <TrustedProcessHash/>
      <RestrictedRegistry/>
    </VendorAccessMap>
    <VendorAccessMap>
      <VendorName>Contoso Backup</VendorName>
      <TrustedThumbprints>
        <Thumbprints>A1B2C3D4E5F60718293A4B5C6D7E8F9012345678</Thumbprints>
      </TrustedThumbprints>
      <TrustedIssuees>
        <Name>Contoso Ltd</Name>
        <Name>Contoso Signing CA</Name>
      </TrustedIssuees>
      <TrustedProcessHash>
        <Hash>0123456789abcdef0123456789abcdef01234567</Hash>
      </TrustedProcessHash>
      <RestrictedPath xsi:type="common:LocalPath">
        <SubPath>bin</SubPath>
        <AccessMask>READ_WRITE</AccessMask>
        <Path>C:\Program Files\Contoso</Path>
      </RestrictedPath>
      <RestrictedPath xsi:type="common:PathFromEnvVar">
        <SubPath>Contoso</SubPath>
        <EnvVar>ProgramData</EnvVar>
      </RestrictedPath>
      <RestrictedRegistry>
        <Key>SOFTWARE\Contoso\*</Key>
        <Value>SOFTWARE\Contoso\Backup\Path</Value>
      </RestrictedRegistry>
    </VendorAccessMap>
  </RestrictionAccessMap>

</protection:Update>
)xml";

// The untrusted processes show three states of a command-line rule: filled for powershell.exe, an
// empty element for cmd.exe, and missing for wscript.exe. powershell.exe is listed as both Signed
// and Unsigned, so its name alone is not a unique key. One vendor element name recurs with three
// shapes: archives under Files, bare text under Thumbprints and a Name list under Issuees, so each
// needs its own parsing. ProcessMatcher keeps both backslashes in the raw literal; read as a
// regular expression, .*\\backup\.exe matches a path ending in \backup.exe.
const char* const SelfDefenseFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<protection:TervalisSelfDefense xmlns:protection="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg protection/self_defense.xsd">

  <Version>21</Version>

  <Enabled>true</Enabled>

  <BackupAlertEnabled>false</BackupAlertEnabled>

  <BackupProtectionEnabled>true</BackupProtectionEnabled>

  <BackupProtectionWhitelistEnabled>true</BackupProtectionWhitelistEnabled>

  <MBRProtectionEnabled>true</MBRProtectionEnabled>

  <CollectTelemetry>true</CollectTelemetry>

  <Files>
    <Include xsi:type="common:PathFromEnvVar">
      <SubPath>Morvane\Tervalis</SubPath>
      <EnvVar>ProgramFiles</EnvVar>
    </Include>
    <Include xsi:type="common:LocalPath">
      <AccessMask>WRITE</AccessMask>
      <Path>C:\ProgramData\Morvane</Path>
    </Include>
    <Exclude xsi:type="common:LocalPath">
      <Path>C:\ProgramData\Morvane\Tervalis\Logs</Path>
    </Exclude>
    <AllowedPostVerification>
      <ImagePath xsi:type="common:LocalPath">
        <Path>C:\Program Files\Morvane\Backup\backup.exe</Path>
      </ImagePath>
      <Target xsi:type="common:PathFromEnvVar">
        <SubPath>Morvane\Backups</SubPath>
        <EnvVar>ProgramData</EnvVar>
      </Target>
    </AllowedPostVerification>
    <Morvane>
      <Archives>
        <Path>C:\Backups\*.mvb</Path>
        <Path>D:\Backups\*.mvb</Path>
      </Archives>
    </Morvane>
  </Files>

  <Processes>
    <Image>C:\Program Files\Morvane\Tervalis\tervalis_service.exe</Image>
    <Untrusted>
      <Signed>
        <Name>powershell.exe</Name>
        <CommandLineRule>
          <Symbol>-</Symbol>
          <Symbol>/</Symbol>
          <Script>-File</Script>
          <Script>-Command</Script>
          <Multi>-Args</Multi>
        </CommandLineRule>
      </Signed>
      <Signed>
        <Name>cmd.exe</Name>
        <CommandLineRule/>
      </Signed>
      <Unsigned>
        <Name>wscript.exe</Name>
      </Unsigned>
      <Unsigned>
        <Name>powershell.exe</Name>
        <CommandLineRule>
          <Symbol>-</Symbol>
          <Symbol>/</Symbol>
          <Script>-File</Script>
          <Script>-Command</Script>
          <Multi>-Args</Multi>
        </CommandLineRule>
      </Unsigned>
    </Untrusted>
  </Processes>

  <Registry>
    <Key>SYSTEM\CurrentControlSet\Services\Tervalis</Key>
    <Value>SYSTEM\CurrentControlSet\Services\Tervalis\Start</Value>
  </Registry>

  <Thumbprints>
    <Morvane>00112233445566778899AABBCCDDEEFF00112233</Morvane>
    <Microsoft>
      <Hash>ffeeddccbbaa99887766554433221100ffeeddcc</Hash>
      <AllowCertificateError>CERT_VERIFICATION_SUCCESS</AllowCertificateError>
      <AllowCertificateError>CERT_EXPIRED_ERROR</AllowCertificateError>
      <AllowCertificateError>CRYPT_REVOCATION_OFFLINE_ERROR</AllowCertificateError>
    </Microsoft>
  </Thumbprints>

  <Issuees>
    <Morvane>
      <Name>Morvane Software</Name>
    </Morvane>
    <Critical>
      <Name>Microsoft Windows</Name>
    </Critical>
    <AllowedMutableAccess>
      <Name>Microsoft Corporation</Name>
      <Name>Contoso Ltd</Name>
    </AllowedMutableAccess>
  </Issuees>

  <PasswordProtection>
    <PasswordProtectionEnabled>true</PasswordProtectionEnabled>
  </PasswordProtection>

  <ConditionalProtection>
    <ProcessStateCondition>
      <ProcessMatcher>.*\\backup\.exe</ProcessMatcher>
      <Include xsi:type="common:LocalPath">
        <Path>F:\Vault</Path>
      </Include>
      <Exclude xsi:type="common:LocalPath">
        <Path>F:\Vault\tmp</Path>
      </Exclude>
      <Registry>
        <Key>SOFTWARE\Vault</Key>
      </Registry>
    </ProcessStateCondition>
  </ConditionalProtection>

</protection:TervalisSelfDefense>
)xml";

// Version 22 follows 21 in SelfDefenseFixture, and each removal names something present there: the
// ProgramFiles include, the service image and the Start registry value. The additions are new to
// their lists. Each list uses a different subset of operations: Includes and Processes have both,
// Excludes and RegistryKeys only Add, and RegistryValues only Remove, so either half may be
// missing. Keys and values are separate lists here, whereas the base groups them under Registry.
// Its root has the same qualified name as the file and vendor protection updates, so a reader must
// know beforehand which kind it expects.
const char* const SelfDefenseUpdateFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<protection:Update xmlns:protection="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg protection/self_defense_update.xsd">

  <Version>22</Version>

  <Date>2024-02-29</Date>

  <Files>
    <Includes>
      <Add xsi:type="common:LocalPath">
        <Path>G:\Protected</Path>
      </Add>
      <Remove xsi:type="common:PathFromEnvVar">
        <SubPath>Morvane\Tervalis</SubPath>
        <EnvVar>ProgramFiles</EnvVar>
      </Remove>
    </Includes>
    <Excludes>
      <Add xsi:type="common:PathFromEnvVar">
        <EnvVar>TEMP</EnvVar>
      </Add>
    </Excludes>
  </Files>

  <Processes>
    <Add>C:\Tools\agent.exe</Add>
    <Remove>C:\Program Files\Morvane\Tervalis\tervalis_service.exe</Remove>
  </Processes>

  <RegistryKeys>
    <Add>SOFTWARE\Morvane\Agent</Add>
  </RegistryKeys>

  <RegistryValues>
    <Remove>SYSTEM\CurrentControlSet\Services\Tervalis\Start</Remove>
  </RegistryValues>

  <CollectTelemetry>false</CollectTelemetry>

</protection:Update>
)xml";

// Events have ids 0 to 8, and the root Id is 9, one past the last. Each xsi:type selects the
// event's members; the first uses the base Event with only Id and Time. Times rise by 1000 per id,
// so id 3 has 1709913603000, but id 7 holds text that is not a number and tests how conversion
// failure is handled. Script is present but empty in id 3 and absent in id 5. The two connections,
// ids 6 and 8, swap Hostname for Accountname and an IPv4 address for an IPv6 one.
const char* const StatisticsFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<statistics:TervalisStatistics xmlns:statistics="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Statistics" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Statistics statistics.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd">

  <Id>9</Id>

  <Event xsi:type="statistics:Event">
    <Id>0</Id>
    <Time>1709913600000</Time>
  </Event>

  <Event xsi:type="statistics:EventList">
    <Id>1</Id>
    <Time>1709913601000</Time>
    <Path>C:\Tools\tool.exe</Path>
    <ListType>EXCLUSIONS</ListType>
    <Status>ADDED</Status>
    <Reason>MANUAL</Reason>
  </Event>

  <Event xsi:type="statistics:EventRecovery">
    <Id>2</Id>
    <Time>1709913602000</Time>
    <AffectedFiles>
      <Path>C:\Users\a\doc.txt</Path>
      <RecoveredPath>C:\Users\a\doc.txt</RecoveredPath>
      <Status>SUCCEEDED</Status>
    </AffectedFiles>
    <AffectedFiles>
      <Path>C:\Users\a\b.xls</Path>
      <RecoveredPath>C:\Users\a\b.xls</RecoveredPath>
      <Status>FAILED</Status>
    </AffectedFiles>
  </Event>

  <Event xsi:type="statistics:EventSelfDefense">
    <Id>3</Id>
    <Time>1709913603000</Time>
    <EventType>REGISTRY_ACCESS</EventType>
    <ProcessPath>C:\Windows\System32\reg.exe</ProcessPath>
    <Script></Script>
    <IsInterpreter>true</IsInterpreter>
    <AffectedPaths>HKLM\SYSTEM\x</AffectedPaths>
    <AffectedPaths>HKLM\SYSTEM\y</AffectedPaths>
  </Event>

  <Event xsi:type="statistics:EventSettings">
    <Id>4</Id>
    <Time>1709913604000</Time>
    <Name>SELF_DEFENSE</Name>
    <Status>DISABLED</Status>
  </Event>

  <Event xsi:type="statistics:EventSuspectedCryptominer">
    <Id>5</Id>
    <Time>1709913605000</Time>
    <Path>C:\Users\a\xmrig.exe</Path>
    <IsInterpreter>false</IsInterpreter>
    <Result>BLOCKED</Result>
  </Event>

  <Event xsi:type="statistics:EventSuspiciousConnection">
    <Id>6</Id>
    <Time>1709913606000</Time>
    <IPAddress>192.168.1.20</IPAddress>
    <Sid>S-1-5-21-1-2-3-1001</Sid>
    <Hostname>ws-20</Hostname>
    <Result>TRUSTED</Result>
  </Event>

  <Event xsi:type="statistics:EventSuspiciousProcess">
    <Id>7</Id>
    <Time>not a number</Time>
    <Path>C:\Windows\System32\wscript.exe</Path>
    <Script>C:\Users\a\run.js</Script>
    <IsInterpreter>true</IsInterpreter>
    <Result>BLOCKED</Result>
  </Event>

  <Event xsi:type="statistics:EventSuspiciousConnection">
    <Id>8</Id>
    <Time>1709913608000</Time>
    <IPAddress>fe80::1</IPAddress>
    <Sid>S-1-5-21-1-2-3-1002</Sid>
    <Accountname>alice</Accountname>
    <Result>BLOCKED</Result>
  </Event>

</statistics:TervalisStatistics>
)xml";

// The near-empty counterpart of SelfDefenseFixture: version 0, each flag that appears false, and
// no list entries. Containers such as Registry, Thumbprints and Untrusted remain as empty
// elements, while BackupAlertEnabled, PasswordProtection and ConditionalProtection are left out
// entirely. Reading it must therefore give empty lists for the former and unset values for the
// latter, not false or a default object. Some emptiness is nested: Archives is empty two levels
// below Files, and Issuees keeps just two of its three groups, so code must not assume that a
// parent's presence implies all its children.
const char* const SelfDefenseFreshFixture = R"xml(<?xml version="1.0" encoding="UTF-8" standalone="no" ?>
<protection:TervalisSelfDefense xmlns:protection="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg" xmlns:common="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:schemaLocation="http://schemas.morvane.com/Morvane/Dravik/Tervalis/Cfg common/common.xsd http://schemas.morvane.com/Morvane/Dravik/Tervalis/Protection/Cfg protection/self_defense.xsd">

  <Version>0</Version>

  <Enabled>false</Enabled>

  <BackupProtectionEnabled>false</BackupProtectionEnabled>

  <BackupProtectionWhitelistEnabled>false</BackupProtectionWhitelistEnabled>

  <MBRProtectionEnabled>false</MBRProtectionEnabled>

  <CollectTelemetry>false</CollectTelemetry>

  <Files>
    <Morvane>
      <Archives/>
    </Morvane>
  </Files>

  <Processes>
    <Untrusted/>
  </Processes>

  <Registry/>

  <Thumbprints/>

  <Issuees>
    <Critical/>
    <AllowedMutableAccess/>
  </Issuees>

</protection:TervalisSelfDefense>
)xml";

}  // namespace Morvane::Dravik::Testing
