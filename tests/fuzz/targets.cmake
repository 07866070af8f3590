# One line per fuzz target: its name (the file <name>_fuzz.cpp, the seeds in corpus/<name>), the
# name of the test that replays its corpus, and for a parser that stands on its own the agent's
# files it needs (else it links the core). Read by the fuzz build and by the test build.
kelvora_fuzz(dns_message DnsMessageFuzz.NoDatagramCrashesTheReader SOURCES discovery/dns_message.cpp base/strings.cpp)
kelvora_fuzz(websocket WebSocketFuzz.NoFrameCrashesTheClient)
kelvora_fuzz(sdcp SdcpFuzz.NoMessageCrashesTheReader)
kelvora_fuzz(cc2 Cc2Fuzz.NoReportCrashesTheReader)
kelvora_fuzz(bambu_report BambuReportFuzz.NoReportCrashesTheReader)
kelvora_fuzz(ftps_reply FtpsReplyFuzz.NoReplyCrashesTheReader)
kelvora_fuzz(jpeg_frame JpegFrameFuzz.NoStreamCrashesTheFrameWalk)
kelvora_fuzz(ws_discovery WsDiscoveryFuzz.NoReplyCrashesTheReader)
kelvora_fuzz(slice_meta SliceMetaFuzz.NoFileCrashesTheReader)
kelvora_fuzz(resin_meta ResinMetaFuzz.NoFileCrashesTheReader)
kelvora_fuzz(mtconnect MtconnectFuzz.NoDocumentCrashesTheReader)
kelvora_fuzz(marlin MarlinFuzz.NoReplyCrashesTheReader)
kelvora_fuzz(grbl GrblFuzz.NoReplyCrashesTheReader)
kelvora_fuzz(command_list CommandListFuzz.NoListCrashesTheReader)
kelvora_fuzz(agent_json AgentJsonFuzz.NoFileCrashesTheReader)
kelvora_fuzz(opcua_message OpcuaMessageFuzz.NoMessageCrashesTheClient SOURCES devices/opcua/messages.cpp devices/opcua/binary.cpp base/format.cpp base/strings.cpp base/timefmt.cpp)
