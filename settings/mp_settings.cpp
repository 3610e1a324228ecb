/*
 * Maps the setting record to and from its 1700-byte image through a single list of fields. Encode
 * and Decode both pass that list to the record codec, which supplies the object that writes or
 * reads each field, so the two directions share offsets and widths. A field missing from the list
 * is lost in encoding, and a moved offset changes how images already stored are decoded.
 */
#include "settings/mp_settings.h"

#include "settings/record_codec.h"

namespace zql::settings {

namespace {

// Every field at its offset; bytes not named here are zero in every image.
template <typename Record, typename Codec>
void VisitMpSettingsFields(Record& s, Codec& c) {
  // The first number is the byte offset in the image; the ranges of two fields must not overlap.
  c.U16(0, s.recordSize);
  c.U16(2, s.VID);
  c.U16(4, s.PID);
  c.U16(6, s.nicknameCapacityMB);
  c.U32(8, s.BOUNDARY_CHECK);
  c.U32(12, s.BOUNDARY_CHECK_LOW);
  c.U32(16, s.BOUNDARY_CLIP);
  c.U32(20, s.CONFIGURE_ONLY);
  // The second number is the field's size, one more than the characters it keeps: 5 bytes for 4
  // characters, filling 28 to 32, with the next field at 33.
  c.Text(28, 5, s.COMPUTER_NAME);
  c.Text(33, 5, s.PRODUCTION_PLACE);
  c.U32(40, s.TESTER_LOOP_TEST);
  c.U32(44, s.FAT32);
  c.U8(48, s.FW_VERSION);
  c.Text(49, 9, s.VENDOR_NAME);
  c.Text(58, 17, s.PRODUCT_NAME);
  c.U32(76, s.STRING_DESC_ENABLE);
  c.U8(80, s.FEATURE);
  c.U8(85, s.disksUnderTest);
  c.U8(86, s.flashOpCode);
  c.U32(104, s.soundOn);
  c.U32(112, s.DisplayTestingTime);
  c.U32(116, s.alwaysOne);
  c.Text(124, 12, s.Location);
  c.U32(136, s.LogMode);
  c.U32(140, s.LogRegClean);
  c.U32(144, s.Support_All_VK_Model);
  c.U32(148, s.Support_KVTX2);
  c.U32(152, s.Check_ROM);
  c.Text(160, 8, s.iManufacturer);
  c.Text(170, 15, s.iProduct);
  c.Text(190, 2, s.kvtxProductionPlace);
  c.Text(195, 81, s.CIS_File);
  c.Text(280, 11, s.Version);
  c.U32(292, s.DelayBeforeFlashFormat);
  c.Text(296, 121, s.CDROM_ISO);
  c.U32(420, s.cdromSectors);
  c.U32(424, s.SecureEnable);
  c.Text(428, 21, s.SecurePassword);
  c.Text(449, 33, s.SecurePasswordHint);
  c.U32(484, s.SecurePartitionSizeMB);
  c.Text(488, 121, s.SecureCopyFolder);
  c.Text(609, 121, s.PublicCopyFolder);
  // 32-bit fields sit on multiples of 4: the text before ends at 730, so two bytes are skipped.
  c.U32(732, s.PublicAESEnable);
  c.U32(736, s.PublicAESKey);
  c.U32(740, s.PublicSoftwareWP);
  c.U32(744, s.SecureAESEnable);
  c.U32(748, s.SecureAESKey);
  c.U32(752, s.SecureSoftwareWP);
  // A slot is a 21-byte password and a 33-byte hint. Slot 1 starts at 810 with its hint at 831,
  // and four slots end at 972, where HID_Enable begins, so there is no room for a fifth.
  constexpr size_t kUserSlotAt = 756, kUserSlotSize = 54, kHintAt = 21;
  for (size_t i = 0; i < kMpUserSlots; ++i) {
    c.Text(kUserSlotAt + i * kUserSlotSize, 21, s.userPassword[i]);
    c.Text(kUserSlotAt + i * kUserSlotSize + kHintAt, 33, s.userPasswordHint[i]);
  }
  c.U32(972, s.HID_Enable);
  c.U32(976, s.SN_Format);
  c.U32(980, s.SN);
  c.U32(984, s.SN_INC);
  c.U32(988, s.CHS_Mode);
  c.I32(992, s.ACTL);
  c.Text(996, 200, s.ispCode);
  c.Text(1196, 12, s.DOS_Volume);
  c.Text(1216, 20, s.secureDOS_Volume);
  c.U32(1236, s.PublicPartitionSizeMB);
  c.U32(1240, s.SetMaxRetryCount);
  c.U32(1244, s.Uart_BaudRate);
  c.U32(1248, s.Enable2Disks);
  c.U32(1252, s.EraseAllFirst);
  c.U32(1256, s.TestFlash);
  c.U32(1260, s.EnableUSBPortAlignment);
  c.U32Array(1264, s.DiskSize);
  c.U32(1344, s.DefectTableFilterMode);
  c.U32(1348, s.DefectTableFormat);
  c.U32(1352, s.SummaryReport);
  c.U32(1356, s.CopyTestPercent);
  // The 1536 bytes that go to the flash end inside this field: they hold its first 176 bytes and
  // nothing of the fields after it.
  c.Text(1360, 200, s.CopyTestPatternFile);
  c.I32(1560, s.CopyTestMBytes);
  c.U32Array(1564, s.markBadFirst);
  c.U32Array(1604, s.markBadLast);
  c.U8(1644, s.LED_Period);
  c.U8(1645, s.LED_DutyCycle);
  c.U32(1648, s.FastInit);
  c.U32(1652, s.forceFlashIdSet);
  c.U32(1656, s.ForceChip);
  c.Bytes(1660, s.ForceFlashID);
  c.Bytes(1670, s.testerAddress);
  c.U8(1676, s.SN_CustomerCode);
  c.U8(1677, s.Language);
  // Ends at 1695; the image's last five bytes belong to no field.
  c.Text(1678, 17, s.CustomerString);
}

}  // namespace

std::array<uint8_t, kMpSettingsSize> MpSettings::Encode() const {
  return codec::EncodeRecord<kMpSettingsSize>(*this, [](auto& s, auto& c) { VisitMpSettingsFields(s, c); });
}

// The span's fixed size admits only full images; the shorter flash copy has to be brought to 1700
// bytes first.
MpSettings MpSettings::Decode(std::span<const uint8_t, kMpSettingsSize> image) {
  return codec::DecodeRecord<MpSettings>(image, [](auto& s, auto& c) { VisitMpSettingsFields(s, c); });
}

}  // namespace zql::settings
