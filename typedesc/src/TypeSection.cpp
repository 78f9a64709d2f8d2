// The section .vek.type of the library file: the qualified names of the library's types,
// for the framework to read without loading the library. One block per source unit, in
// link order (Stage, FatalError, PersistentRestartLogSm, PersistentRestartLog), each
// holding its unit's names in the reverse of their publication order. A block that holds
// a name of 32 bytes or more (its zero byte included) starts at a multiple of 32, and so
// does each such name; zero bytes fill the gaps. Written in assembly so that no symbol
// names the section or any part of it, and nothing in the library refers to it.

asm(R"(
  .pushsection .vek.type, "aw", @progbits
  .balign 32
  .asciz "Stage::StageGlobalConfig"
  .asciz "Stage::StageInfo"
  .asciz "Stage::Status"
  .asciz "Stage::InstanceStatus"
  .asciz "Stage::Log"
  .asciz "Stage::InstanceLog"
  .asciz "Stage::LogEntry"
  .asciz "Stage::StageInstance"
  .asciz "Stage::ProgressDir"
  .asciz "Stage::Progress"
  .asciz "Stage::StageStatus"
  .asciz "Stage::Config"
  .asciz "Stage::AgentConfig"
  .asciz "Stage::EventConfig"
  .balign 32
  .asciz "Stage::FatalErrorGlobalConfig"
  .asciz "Stage::FatalError"
  .asciz "Stage::FatalErrorConstants"
  .balign 32
  .asciz "Stage::FatalErrorGlobalConfig::Action"
  .asciz "Stage::FatalError::ResetMode"
  .asciz "Stage::PersistentRestartLogSm"
  .balign 32
  .asciz "Stage::PersistentRestartLogConstants"
  .popsection
)");
