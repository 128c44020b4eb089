#include "app/program.h"

#include <chrono>
#include <cstdlib>

#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mqtt_reporter/config/config.h"
#include "app/mqtt_reporter/reporter.h"
#include "app/rpc_handler.h"
#include "app/trial_watch.h"
#include "app/upgrade/signature.h"
#include "app/utils/sounds.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/notify.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/jsonrpc2/http_server.h"
#include "rtu_linux_modules/utils/jsonrpc2/server.h"
#include "rtu_linux_services/servicelib/default_log_config.h"
#include "rtu_linux_services/servicelib/rpc_handler.h"

namespace app {

namespace {
constexpr auto kShutdownLimit = std::chrono::seconds(5);

void notify(const std::string& state) {
  if (auto err = baseapp::NotifyServiceManager(state)) applog::Warn("{}", err);
}

// ZELVO_MCU_DEVICE names another device for the board (simulation, tests, benchmarks).
std::string boardDevice() {
  const char* dev = std::getenv("ZELVO_MCU_DEVICE");
  return dev && *dev ? dev : mcu_ctrl_board::kDefaultDevice;
}

// ZELVO_WATCHDOG_MIN_STALL_MS shortens the least time a thread may stand still before the watchdog
// holds back (tests); a value that does not do is logged and the default holds.
std::chrono::milliseconds watchdogMinStall(const std::string& name) {
  const char* text = std::getenv("ZELVO_WATCHDOG_MIN_STALL_MS");
  if (!text || !*text) return baseapp::Watchdog::kMinStall;
  auto stall = baseapp::ParseMinStall(text);
  if (stall) return *stall;
  applog::Error("[{}] ZELVO_WATCHDOG_MIN_STALL_MS: {}; the watchdog keeps {}", name, stall.error(),
                core::FormatDuration(baseapp::Watchdog::kMinStall));
  return baseapp::Watchdog::kMinStall;
}
}  // namespace

Program::Program(std::string name, baseapp::AppDirs dirs) : name_(std::move(name)), dirs_(std::move(dirs)) {
  std::tie(ctx_, cancel_) = core::WithCancel(core::Background());
}

// Whatever Stop did not end (a failed start goes without it) ends here, in the reverse order of
// the making: the HTTP task, the reporter, the board, the prompts.
Program::~Program() {
  cancel_();
  watchdog_.reset();
  trialWatch_.reset();
  if (httpServer_) httpServer_->Shutdown();
  if (runThread_.joinable()) runThread_.join();
  httpServer_.reset();
  coreServer_.reset();
  coreMethods_.reset();
  if (board_) board_->SetDroppedDataSink(nullptr);
  reporter_.reset();
  board_.reset();
  sounds_.reset();
}

core::Error Program::Start() {
  auto cfgPath = servicelib::EnsureDefaultLogConfig(dirs_);
  if (!cfgPath) return cfgPath.error();
  baseapp::InitLogger(*cfgPath, dirs_);
  applog::Info("[{}] 开始运行, 程序版本: {}, 构建时间: {}", name_, kVersion, kBuildTime);
  if (const std::string key = upgrade::SigningKeyPath(dirs_.config); !upgrade::SigningRequired(key)) {
    applog::Warn("[{}] 未找到升级公钥 {}, 固件升级不做签名校验", name_, key);
  } else if (auto err = upgrade::CheckSigningKey(key)) {
    applog::Error("[{}] {}, 固件升级将被拒绝", name_, err);
  }
  sounds_ = std::make_unique<utils::Sounds>(dirs_.Voices());
  sounds_->PlayWelcomeAudio();
  board_ = std::make_unique<mcu_ctrl_board::MCUCtrlBoard>(
      mcu_ctrl_board::InitInfo{kVersion},
      mcu_ctrl_board::Options{.device = boardDevice(), .dirs = dirs_, .receiveHeartbeat = &receiveHeartbeat_}, ctx_,
      *sounds_);
  // The clients end only with the process: their library's slow stop of its threads need not hold up the exit.
  mqtt_reporter::KeepLibraryThreadsUntilExit();
  // The reporter takes the reports the board's full queue drops from the link's first byte on; its
  // data worker stores them once it runs.
  reporter_ = std::make_unique<mqtt_reporter::MQTTReporter>(
      ctx_, board_->Link(), *sounds_,
      mqtt_reporter::MQTTReporter::Options{.dirs = dirs_,
                                           .requestExit = [this](int status) { Exit(status); },
                                           .dataWorkerHeartbeat = &dataWorkerHeartbeat_});
  board_->SetDroppedDataSink([r = reporter_.get()](mcu_ctrl_board::BoardData data) { r->KeepDroppedData(std::move(data)); });
  if (!board_->ModuleInit()) return core::Error::New("failed to open MCU communication port");
  if (!reporter_->ModuleInit()) return core::Error::New("failed to initialize MQTT reporter");
  // Under a service manager that asked for it; the stop ends it.
  if (auto period = baseapp::WatchdogPeriod()) {
    watchdog_ = std::make_unique<baseapp::Watchdog>(
        name_, *period, std::vector<const baseapp::Heartbeat*>{&receiveHeartbeat_, &dataWorkerHeartbeat_}, ctx_,
        watchdogMinStall(name_));
  }

  auto server = jsonrpc2::NewRPCServer(name_, &applog::App());
  if (!server) return server.error();
  coreServer_ = std::move(server).value();
  coreMethods_ = std::make_unique<CoreMethods>(CoreDeps{
      .name = name_,
      .board = *board_,
      .dataReportOKTime = reporter_->DataReportOKTime(),
      .photoUploadOKTime = reporter_->PhotoUploadOKTime(),
      .serversFile = mqtt_reporter::ServersFilePath(dirs_.config),
      .varDir = dirs_.var,
      .upgradeKey = upgrade::SigningKeyPath(dirs_.config),
      .stop = ctx_,
      // The service manager starts the program afresh, which opens the link anew.
      .linkLost = [this] { Exit(1); },
  });
  jsonrpc2::MethodMap methods = coreMethods_->Methods();
  methods.insert({
      {"basic.getBuildVer", MakeGetBuildVer(kVersion, kBuildTime)},
      {"basic.getLogLevel", servicelib::GetLogLevel},
      {"basic.setLogLevel", servicelib::SetLogLevel},
      {"basic.saveLogConf", servicelib::SaveLogConf},
  });
  if (auto err = coreServer_->RegisterMethods(methods)) return err;

  httpServer_ = std::make_unique<jsonrpc2::HTTPServer>();
  coreServer_->Mount(*httpServer_, "/rpc");

  // A new version is on trial until it runs well; the board link is open by now.
  trialWatch_ = std::make_unique<TrialWatch>(
      ctx_, dirs_.base,
      TrialWatch::Checks{.healthy = [this] { return listening_ && reporter_->ConnectedCloud() != nullptr; },
                         .cloud = [this] { return reporter_->ConnectedCloud(); }});

  std::promise<void> done;
  runDone_ = done.get_future();
  runThread_ = std::thread([this, done = std::move(done)]() mutable {
    run();
    done.set_value();
  });
  return {};
}

void Program::run() {
  applog::Info("[{}] Http server starting on {}...", name_, kListenAddr);
  if (auto err = httpServer_->Listen(kListenHost, kListenPort)) {
    applog::Error("[{}] Http listen failed: {}", name_, err);
    // The service runs on without the local API: the service manager must not time the start out.
    notify("READY=1\nSTATUS=local API not listening: " + err.Message());
    return;
  }
  applog::Info("[{}] Http server started", name_);
  listening_ = true;
  notify("READY=1");
  if (auto err = httpServer_->Serve(); err && !ctx_->Done()) applog::Error("[{}] Http server error: {}", name_, err);
}

void Program::Exit(int status) {
  if (exitRequested_.exchange(true)) return;
  exitStatus_ = status;
  applog::Info("[{}] exit requested, status {}", name_, status);
  baseapp::RequestStop();
}

core::Error Program::Stop() {
  notify("STOPPING=1");
  cancel_();
  watchdog_.reset();
  trialWatch_.reset();
  if (coreServer_) coreServer_->Stop();
  if (httpServer_) {
    httpServer_->Shutdown();
    if (runDone_.valid() && runDone_.wait_for(kShutdownLimit) == std::future_status::ready) runThread_.join();
  }
  // The board first: once its link is closed no report can arrive, and the reporter keeps
  // whatever is still queued.
  if (board_) board_->ModuleExit();
  if (reporter_) reporter_->ModuleExit();
  applog::Info("[{}] 程序退出", name_);
  baseapp::ExitLogger();
  return {};
}

}  // namespace app
