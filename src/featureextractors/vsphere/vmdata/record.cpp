/*
 * Converts a stored VSphereVMData item into the typed view the VM extractor reads. parseVMData
 * lets the sorvicontracts tree reader parse the bytes, then walks the element tree: Config, Guest,
 * Nic and Device cover the VM's properties, and Metric covers each performance entity. Element
 * names are compared without their namespace prefix, and unknown elements are skipped. One Decoder
 * is passed through every helper and keeps only the first malformed number, flag or time.
 * Conversion carries on after a failure, and parseVMData checks the decoder before it checks that
 * VMInfo and its config exist.
 */
#include "featureextractors/vsphere/vmdata/record.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "base/ascii.h"
#include "base/format.h"
#include "sorvicontracts/vspherevmdata.h"

namespace kavet::featureextractors::vmdata {
namespace {

namespace x = sorvicontracts::vmxml;
using sorvicontracts::XMLNode;

// Names are short: a plain loop beats a library search here.
std::string_view Local(std::string_view name) {
  // Cuts at the first colon, so "vim:key" gives "key"; a name without a colon comes back whole.
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':') return name.substr(i + 1);
  }
  return name;
}

bool Is(const XMLNode& e, std::string_view name) { return Local(e.Name) == name; }

// Searches direct children only, and the first match wins; null when none matches.
const XMLNode* Find(const XMLNode& e, std::string_view name) {
  for (const XMLNode& c : e.Children) {
    if (Is(c, name)) return &c;
  }
  return nullptr;
}

// A missing child and an empty child both give an empty string.
std::string TextOf(const XMLNode& e, std::string_view name) {
  const XMLNode* c = Find(e, name);
  return c != nullptr ? std::string(c->Text) : std::string();
}

// The schema type of a value: an attribute "<prefix>:type", its value without a prefix.
std::string SchemaType(const XMLNode& e) {
  // The first attribute whose name ends in ":type" wins, whatever its prefix:
  // type="vim:VirtualDisk" gives "VirtualDisk". The result is empty when no such attribute exists.
  for (const sorvicontracts::XMLAttrView& a : e.Attrs) {
    if (!a.Name.ends_with(":type")) continue;
    return std::string(Local(a.Value));
  }
  return {};
}

// Strips only space, tab, newline and carriage return, from both ends.
std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Decoding state: the first malformed value wins and names its path.
class Decoder {
 public:
  template <class T>
  T Int(const XMLNode& e, std::string_view path) {
    std::string_view s = Trim(e.Text);
    // from_chars does not take a leading '+', so one is dropped here: "+42" gives 42.
    if (s.starts_with('+')) s.remove_prefix(1);
    T n{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole trimmed text must be consumed, so "", "12px" and out-of-range values fail. The
    // caller still gets a number back; only the decoder records the error.
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
      Fail(Errorf("%s: invalid integer %q", path, e.Text));
    }
    return n;
  }
  template <class T>
  T Int(const XMLNode& parent, std::string_view name, std::string_view path) {
    const XMLNode* c = Find(parent, name);
    // An absent child is not an error; the result is T's zero value.
    return c != nullptr ? Int<T>(*c, path) : T{};
  }
  bool Bool(const XMLNode& e, std::string_view path) {
    std::string_view s = Trim(e.Text);
    // Only "true", "1", "false" and "0" are accepted after trimming, and case matters, so "True"
    // fails.
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
    Fail(Errorf("%s: invalid boolean %q", path, e.Text));
    return false;
  }
  Time Timestamp(const XMLNode& e, std::string_view path) {
    auto t = ParseRFC3339(Trim(e.Text));
    if (!t) {
      Fail(Errorf("%s: %v", path, t.error()));
      // A bad time yields a default Time, so the caller can keep building its result.
      return {};
    }
    return *t;
  }
  void Fail(Error err) {
    // Keeps the first error and drops later ones, so the message names the earliest bad path.
    if (!err_) err_ = std::move(err);
  }
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

VirtualDevice Device(Decoder& d, const XMLNode& e) {
  VirtualDevice v;
  // Servers before 5.5 (and the simulator) give a disk's size in KiB only.
  std::optional<int64_t> kib;
  // Records that capacityInBytes was seen, so it wins over capacityInKB whichever comes first.
  bool has_bytes = false;
  v.Kind = SchemaType(e);
  for (const XMLNode& c : e.Children) {
    std::string_view n = Local(c.Name);
    if (n == x::kKey) {
      v.Key = d.Int<int32_t>(c, "config.hardware.device.key");
    } else if (n == x::kDeviceInfo) {
      // A deviceInfo without a label sets Label to an empty string, not to none.
      v.Label = TextOf(c, x::kLabel);
    } else if (n == x::kMACAddress) {
      v.MACAddress = std::string(c.Text);
    } else if (n == x::kConnectable) {
      const XMLNode* connected = Find(c, x::kConnected);
      // A connectable without connected gives false; without connectable, Connected stays none.
      v.Connected = connected != nullptr &&
                    d.Bool(*connected, "config.hardware.device.connectable.connected");
    } else if (n == x::kControllerKey) {
      v.ControllerKey = d.Int<int32_t>(c, "config.hardware.device.controllerKey");
    } else if (n == x::kUnitNumber) {
      v.UnitNumber = d.Int<int32_t>(c, "config.hardware.device.unitNumber");
    } else if (n == x::kCapacityInBytes) {
      v.CapacityInBytes = d.Int<int64_t>(c, "config.hardware.device.capacityInBytes");
      has_bytes = true;
    } else if (n == x::kCapacityInKB) {
      kib = d.Int<int64_t>(c, "config.hardware.device.capacityInKB");
    } else if (n == x::kBacking) {
      v.BackingKind = SchemaType(c);
      v.DiskMode = TextOf(c, x::kDiskMode);
      v.CompatibilityMode = TextOf(c, x::kCompatibilityMode);
    } else if (n == x::kSharedBus) {
      v.SharedBus = std::string(c.Text);
    }
  }
  // The KiB size is used only when no byte count was seen, it is non-negative, and multiplying by
  // 1024 cannot overflow int64. For example, 2097152 KiB becomes 2147483648 bytes.
  if (!has_bytes && kib && *kib >= 0 && *kib <= INT64_MAX / 1024) v.CapacityInBytes = *kib * 1024;
  return v;
}

ConfigInfo Config(Decoder& d, const XMLNode& e) {
  ConfigInfo c;
  for (const XMLNode& f : e.Children) {
    std::string_view n = Local(f.Name);
    if (n == x::kUUID) {
      c.UUID = std::string(f.Text);
    } else if (n == x::kInstanceUUID) {
      c.InstanceUUID = std::string(f.Text);
    } else if (n == x::kGuestID) {
      c.GuestID = std::string(f.Text);
    } else if (n == x::kGuestFullName) {
      c.GuestFullName = std::string(f.Text);
    } else if (n == x::kFirmware) {
      c.Firmware = std::string(f.Text);
    } else if (n == x::kHardware) {
      // Reads only numCPU, memoryMB and device from hardware; each device element becomes one
      // entry, in stored order.
      for (const XMLNode& h : f.Children) {
        std::string_view hn = Local(h.Name);
        if (hn == x::kNumCPU) {
          c.NumCPU = d.Int<int32_t>(h, "config.hardware.numCPU");
        } else if (hn == x::kMemoryMB) {
          c.MemoryMB = d.Int<int32_t>(h, "config.hardware.memoryMB");
        } else if (hn == x::kDevice) {
          c.Device.push_back(Device(d, h));
        }
      }
    } else if (n == x::kTools) {
      // A tools element without toolsVersion gives 0, so ToolsVersion is set whenever tools is
      // present.
      c.ToolsVersion = d.Int<int32_t>(f, x::kToolsVersion, "config.tools.toolsVersion");
    } else if (n == x::kFiles) {
      c.VMPathName = TextOf(f, x::kVMPathName);
    }
  }
  return c;
}

GuestNicInfo Nic(Decoder& d, const XMLNode& e) {
  GuestNicInfo nic;
  for (const XMLNode& f : e.Children) {
    std::string_view n = Local(f.Name);
    if (n == x::kDeviceConfigID) {
      nic.DeviceConfigID = d.Int<int32_t>(f, "guest.net.deviceConfigId");
    } else if (n == x::kConnected) {
      nic.Connected = d.Bool(f, "guest.net.connected");
    } else if (n == x::kIPAddress) {
      // Each ipAddress element adds one address, and repeats are kept.
      nic.IPAddress.emplace_back(f.Text);
    } else if (n == x::kIPConfig) {
      // ipConfig is set even when it holds no addresses, which consumers treat differently from
      // absence. Only its ipAddress children count, each read for its ipAddress and origin.
      std::vector<GuestIPAddress> list;
      for (const XMLNode& a : f.Children) {
        if (Is(a, x::kIPAddress)) list.push_back({TextOf(a, x::kIPAddress), TextOf(a, x::kOrigin)});
      }
      nic.IPConfig = std::move(list);
    }
  }
  return nic;
}

GuestInfo Guest(Decoder& d, const XMLNode& e) {
  GuestInfo g;
  for (const XMLNode& f : e.Children) {
    std::string_view n = Local(f.Name);
    if (n == x::kGuestID) {
      g.GuestID = std::string(f.Text);
    } else if (n == x::kGuestFullName) {
      g.GuestFullName = std::string(f.Text);
    } else if (n == x::kGuestFamily) {
      g.GuestFamily = std::string(f.Text);
    } else if (n == x::kIPAddress) {
      g.IPAddress = std::string(f.Text);
    } else if (n == x::kNet) {
      g.Net.push_back(Nic(d, f));
    } else if (n == x::kDisk) {
      // A missing capacity or freeSpace reads as 0.
      g.Disk.push_back({TextOf(f, x::kDiskPath),
                        d.Int<int64_t>(f, x::kCapacity, "guest.disk.capacity"),
                        d.Int<int64_t>(f, x::kFreeSpace, "guest.disk.freeSpace")});
    }
  }
  return g;
}

// Performance names match in any letter case, as the collector reads its stored series back:
// items it wrote before the names were agreed spell the series "Value", "Name", "Instance".
EntityMetric Metric(Decoder& d, const XMLNode& e) {
  EntityMetric m;
  for (const XMLNode& c : e.Children) {
    std::string_view n = Local(c.Name);
    if (EqualFoldASCII(n, x::kSampleInfo)) {
      // Only the first timestamp child counts. A sampleInfo without one still adds a default Time,
      // so positions keep matching the series values.
      const XMLNode* ts = nullptr;
      for (const XMLNode& f : c.Children) {
        if (EqualFoldASCII(Local(f.Name), x::kTimestamp)) {
          ts = &f;
          break;
        }
      }
      m.SampleTimes.push_back(ts != nullptr ? d.Timestamp(*ts, "Performance.sampleInfo.timestamp")
                                            : Time());
    } else if (EqualFoldASCII(n, x::kSeries)) {
      MetricSeries s;
      s.Value.reserve(c.Children.size());
      for (const XMLNode& f : c.Children) {
        std::string_view fn = Local(f.Name);
        if (EqualFoldASCII(fn, x::kSample)) {
          // Values stay in stored order, so value i belongs to sample time i.
          s.Value.push_back(d.Int<int64_t>(f, "Performance.value.value"));
        } else if (EqualFoldASCII(fn, x::kCounterName)) {
          s.Name = std::string(f.Text);
        } else if (EqualFoldASCII(fn, x::kInstance)) {
          s.Instance = std::string(f.Text);
        }
      }
      m.Series.push_back(std::move(s));
    }
  }
  return m;
}

}  // namespace

Result<VSphereVMData> parseVMData(std::span<const uint8_t> raw) {
  sorvicontracts::VSphereVMDataTree stored;
  // The reader's failure gets the same prefix as value errors.
  if (Status st = stored.Parse(raw); !st) return Errorf("unmarshal vmData: %v", st.error());

  Decoder d;
  VSphereVMData out;
  out.InventoryPath = std::string(stored.InventoryPath());
  out.Performance.reserve(stored.Performance().size());
  // Performance entities are converted before VMInfo and share the same decoder, so a bad value
  // there is reported ahead of any in the VM.
  for (const XMLNode* p : stored.Performance()) out.Performance.push_back(Metric(d, *p));
  const XMLNode* vm = stored.VMInfo();
  bool has_config = false;
  if (vm != nullptr) {
    for (const XMLNode& c : vm->Children) {
      std::string_view n = Local(c.Name);
      if (n == x::kSelf) {
        // A self element without the type attribute gets an empty type.
        const std::string_view* type = c.Attr(x::kRefType);
        out.VM.Self = {type != nullptr ? std::string(*type) : std::string(), std::string(c.Text)};
      } else if (n == x::kName) {
        out.VM.Name = std::string(c.Text);
      } else if (n == x::kConfig) {
        out.VM.Config = Config(d, c);
        has_config = true;
      } else if (n == x::kGuest) {
        out.VM.Guest = Guest(d, c);
      } else if (n == x::kRuntime) {
        // A runtime without powerState yields an empty state, which the power-state provider
        // rejects.
        out.VM.Runtime = RuntimeInfo{TextOf(c, x::kPowerState)};
      }
    }
  }
  // Value errors are checked before the structural ones, so a bad number is reported even when the
  // config is also missing.
  if (d.Err()) return Errorf("unmarshal vmData: %v", d.Err());
  if (vm == nullptr) return NewError("vm.Config is nil");
  if (!has_config) return NewError("vm,VMInfo.Config is nil");
  // Record repeats Self and carries the VM element itself, for the guest family lookup.
  out.Record.Obj = out.VM.Self;
  out.Record.Properties = vm->ToElement();
  return out;
}

}  // namespace kavet::featureextractors::vmdata
