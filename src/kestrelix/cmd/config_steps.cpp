// The four configuration steps of `config`: FPGA-side settings, then the ASIC's global,
// digital and channel settings, each reported as it is applied.
#include <easylogging++.h>

#include <array>
#include <cstdio>

#include "kestrelix/cmd/config_cmd.h"

namespace {

// Used for both the FPGA and ASIC selectors. Selector 1 and any value outside 0-3 print
// "External".
const char* trigger_source_name(int64_t source) {
    switch (source) {
        case 0:
            return "Cluster (HLT)";
        case 2:
            return "Input Stage (LLT)";
        case 3:
            return "Timing (NL ToT)";
        default:
            return "External";
    }
}

// Indexed by the FPRBSel value, masked to 0-15 where it is used.
constexpr std::array<const char*, 16> fsm_states = {
    "SoC + EoC", "SoC",           "EoC",     "Wr",           "Rd",           "RampConv",
    "dynPdComp", "RST",           "WAIT",    "ARMED",        "SHAPER_START", "SHAPER_STOP",
    "HOLD",      "CONVERT_START", "CONVERT", "CONVERT_STOP",
};

}  // namespace

void KestrelixConfigCmd::set_on_change(std::string name, uint16_t value) {
    // A marker value writes and logs nothing, so only given scalars reach the parameters.
    if (value == not_given) return;
    kboard->get_params().set_value(name, value);
    LOG(INFO) << "  - " << name << " = " << value;
}

void KestrelixConfigCmd::set_channel_args(std::string name, std::vector<int64_t> args) {
    // `i + 1 < size` stops at the last full pair. For example, {3, 200, 5, 100} sets channel 3 of
    // the family to 200 and channel 5 to 100, each parameter name coming from channel_param.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        const std::string param = KestrelixBoard::channel_param(name, static_cast<int>(args[i]));
        kboard->get_params().set_value(param, static_cast<uint16_t>(args[i + 1]));
        LOG(INFO) << "  - " << param << " = " << args[i + 1];
    }
}

void KestrelixConfigCmd::config_params_once_fpga() {
    LOG(INFO) << "Trigger Settings:";
    // ASIC selector 1 means the trigger comes from the FPGA. Only then is the FPGA source
    // described and the delay applied.
    if (trg_sel_asic == 1) {
        std::string source = trigger_source_name(trg_sel_fpga);
        // FPGA source 1 is the external input, driven either by software fast commands or by the
        // pattern generator depending on soft_trigg.
        if (trg_sel_fpga == 1)
            source = soft_trigg ? "Software (fast command)" : "Pulse Pattern Generator (PPG)";
        LOG(INFO) << "  - External (FPGA): " << source;
        // The -1 default and 0 both leave the board's delay untouched.
        if (trg_delay.value > 0) {
            kboard->set_trigger_delay_ns(trg_delay.value);
            LOG(INFO) << "  - Trigger delay: " << trg_delay.value << " ns";
        }
    } else {
        LOG(INFO) << "  - Internal (ASIC): " << trigger_source_name(trg_sel_asic);
    }
    kboard->enable_trigger_mon(trigger_mon_enabled);
    LOG(INFO) << "  - Trigger monitoring (SMA U4): "
              << (trigger_mon_enabled ? "Enable" : "Disable");
    LOG(INFO) << "";
    LOG(INFO) << "FPGA system settings:";
    LOG(INFO) << "  - Compatibility MUX: " << unsigned{kboard->get_compat_mux()};
    LOG(INFO) << "";
    LOG(INFO) << "User-defined FPGA settings:";
    // Written whatever the ASIC selector is.
    kboard->trigger_sel(soft_trigg, static_cast<uint8_t>(trg_sel_fpga));
    if (fpga_fsm) LOG(INFO) << "  - ASIC FSM controlled by the FPGA";
}

void KestrelixConfigCmd::config_params_once_asic_global() {
    VelkParams& params = kboard->get_params();
    LOG(INFO) << "";
    LOG(INFO) << "User-defined ASIC global settings:";
    LOG(INFO) << "  - THMode = " << (th_mode ? 1 : 0);
    // THMode is always written, as 0 when not given, unlike the marker-skipped scalars.
    params.set_value("THMode", th_mode ? 1 : 0);
    if (pz_given) {
        params.set_value("ResPZ", res_pz);
        params.set_value("CapPZ", cap_pz);
        LOG(INFO) << "  - ResPZ = " << res_pz;
        LOG(INFO) << "  - CapPZ = " << cap_pz;
    }
    // TrgSel defaults to 1, not the marker, so it is written on every run.
    const std::pair<const char*, int64_t> scalars[] = {
        {"VthPD", vth_pd},
        {"VthEoS", vth_eos},
        {"VthSoC", vth_soc},
        {"VthEoC", vth_eoc},
        {"MonoPWRst", pwidth_rst},
        {"MonoPWArmed", pwidth_armed},
        {"MonoPWShTimer", pwidth_shaper},
        {"G", gain},
        {"RL", gain_rl},
        {"VClip", v_clip},
        {"VinLim", vin_lim},
        {"IbITthCoarse", i_thcoarse},
        {"IbTRGthCoarse", i_thtrgcoarse},
        {"ICTth", i_thcluster},
        {"TrgSel", trg_sel_asic},
        {"CalibChSel", calib_sel},
    };
    // Checked in range (or the not-given marker) before: the narrowing is exact.
    for (const auto& [name, value] : scalars) set_on_change(name, static_cast<uint16_t>(value));
    // Calibration is enabled exactly when a channel was chosen.
    params.set_value("CalibEn", calib_sel != not_given ? 1 : 0);
    // MonE is written on every run, but the monitor channel and mode are written only when v_mon
    // was given.
    params.set_value("MonE", v_mon_given ? 1 : 0);
    if (v_mon_given) {
        params.set_value("MonPnS", v_mon_sel);
        params.set_value("MonChSel", v_mon_ch);
        LOG(INFO) << "  - MonPnS = " << v_mon_sel;
        LOG(INFO) << "  - MonChSel = " << v_mon_ch;
    }
}

void KestrelixConfigCmd::config_params_once_asic_digital() {
    VelkParams& params = kboard->get_params();
    bool debug_on = false;
    bool monitor_on = false;
    uint16_t debug_state = 0;
    // With compatibility mux 0, d_mon does both jobs: a selector of 0 turns on FSM debug with
    // d_mon_ch as the state, and a nonzero selector turns on output monitoring. With d_mon absent,
    // d_mon_sel is 0, so debug is on with state 0.
    if (kboard->get_compat_mux() == 0) {
        debug_on = d_mon_sel == 0;
        monitor_on = d_mon_given && d_mon_sel != 0;
        debug_state = d_mon_ch;
    } else {
        debug_on = fsm_mon != not_given;
        monitor_on = d_mon_given;
        debug_state = static_cast<uint16_t>(fsm_mon);
    }
    // Called on every run, with d_mon_ch passed even when monitoring is off.
    kboard->vose_mux_sel(monitor_on ? 1 : 0, static_cast<uint8_t>(d_mon_ch));
    if (d_mon_aux != not_given) kboard->vose_mux_sel_aux(static_cast<uint8_t>(d_mon_aux));
    LOG(INFO) << "  - Digital Monitoring: " << (monitor_on ? "ON" : "OFF");
    if (monitor_on) LOG(INFO) << "    - ASIC Output CH[" << d_mon_ch << "]";
    // !FPRBE is active-low: writing 0 enables FSM probing.
    const uint16_t not_probing = debug_on ? 0 : 1;
    params.set_value("!FPRBE", not_probing);
    LOG(INFO) << "  - FSM Debug Mode: " << (debug_on ? "ON" : "OFF") << " (!FPRBE = " << not_probing
              << ")";
    if (debug_on) {
        // The 0x0F mask keeps the index inside the 16-entry table.
        LOG(INFO) << "    - ASIC FSM Debug: " << fsm_states[debug_state & 0x0F]
                  << " (FPRBSel = " << debug_state << ")";
        params.set_value("FPRBSel", debug_state);
    }
    params.set_value("FDBGE", 0);
    params.set_value("TLVE", fastor_enabled ? 1 : 0);
}

void KestrelixConfigCmd::config_params_once_asic_channels() {
    VelkParams& params = kboard->get_params();
    LOG(INFO) << "";
    LOG(INFO) << "User-defined ASIC channel settings:";
    // Each family is written before the output loop below reads TimeOutEn and EnergyOutEn back.
    set_channel_args("Vanode", v_anode);
    set_channel_args("IthCh", i_thch);
    set_channel_args("ITRGthCh", i_trgthch);
    set_channel_args("TimeOutEn", time_oen);
    set_channel_args("EnergyOutEn", energy_oen);
    LOG(INFO) << "";
    LOG(INFO) << "Channel output configuration:";
    // Each channel's enables are read from the parameters, so values not set by this run also
    // count. !OE is 0 when either output is on.
    for (int ch = 0; ch < KestrelixBoard::channels; ++ch) {
        const bool t = params.get_value(KestrelixBoard::channel_param("TimeOutEn", ch)) != 0;
        const bool e = params.get_value(KestrelixBoard::channel_param("EnergyOutEn", ch)) != 0;
        params.set_value(KestrelixBoard::channel_param("!OE", ch), t || e ? 0 : 1);
        char line[48];
        // For example, channel 3 with only time on prints "  - CH[ 3]: ON  ( T , - )".
        std::snprintf(line, sizeof line, "  - CH[%2d]: %s%s%s", ch, t || e ? "ON " : "OFF",
                      t ? " ( T , " : " ( - , ", e ? "E )" : "- )");
        LOG(INFO) << line;
    }
}
