// The intent engine on the data installed with the agent: a labelled table of
// utterances in both locales, normalisation, and the checks of a data file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "intent_encoder.h"
#include "intent_engine.h"

namespace {

using velmora::nlu::DataSet;
using velmora::nlu::FolderStatus;
using velmora::nlu::LocaleModel;
using velmora::nlu::Match;
using Slots = std::map<std::string, std::string>;

// The load runs once, on the first call, and later calls in the same process get the same object
// by const reference, so the tests share one set of models and cannot change it. A failed load is
// reported against whichever test happened to call first.
const DataSet &Installed() {
  static const DataSet data = [] {
    DataSet d;
    std::string error;
    FolderStatus status = DataSet::LoadFolder(VELMORA_NLU_DATA_BUILD_DIR, &d, &error);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // has to return a DataSet. After a failure the caller therefore carries on with whatever
    // LoadFolder left in d.
    EXPECT_EQ(status, FolderStatus::kLoaded) << error;
    return d;
  }();
  return data;
}

// One row of the accuracy table. A command row states its complete result: the slots are compared
// as a whole map, so a slot too many costs as much as a missing one.
struct Labelled {
  const char *locale;
  const char *utterance;
  const char *intent;  // "" when the utterance is not a command
  Slots slots;
};

// Recogniser-like input: capitals, punctuation, fillers, spacing and
// spelling slips, particles, and dictation that is not a command.
const std::vector<Labelled> kTable = {
    {"en-US", "Open the camera", "open_app", {{"app_name", "camera"}}},
    {"en-US", "open camra", "open_app", {{"app_name", "camra"}}},
    {"en-US", "Launch my gallery app.", "open_app", {{"app_name", "gallery"}}},
    {"en-US", "could you open the calculator please", "open_app", {{"app_name", "calculator"}}},
    {"en-US", "start the web browser", "open_app", {{"app_name", "web browser"}}},
    {"en-US", "close the maps", "close_app", {{"app_name", "maps"}}},
    {"en-US", "quit calender", "close_app", {{"app_name", "calender"}}},
    {"en-US", "Call Mom", "call_contact", {{"person", "mom"}}},
    {"en-US", "call john smith please", "call_contact", {{"person", "john smith"}}},
    {"en-US", "give dad a call", "call_contact", {{"person", "dad"}}},
    {"en-US",
     "send a message to anna saying I'll be late",
     "send_message",
     {{"person", "anna"}, {"message", "ill be late"}}},
    {"en-US", "text bob", "send_message", {{"person", "bob"}}},
    {"en-US", "answer the call", "answer_call", {}},
    {"en-US", "hang up", "end_call", {}},
    {"en-US", "set an alarm for 7 am", "alarm_set", {{"time", "7 am"}}},
    {"en-US", "Set alarm at 6:30", "alarm_set", {{"time", "6:30"}}},
    {"en-US", "wake me up at 5:45 tomorrow", "alarm_set", {{"time", "5:45 tomorrow"}}},
    {"en-US", "cancel my alarm", "alarm_remove", {}},
    {"en-US", "turn off all alarms", "alarm_remove", {}},
    {"en-US", "set a timer for 10 minutes", "set_timer", {{"time", "10 minutes"}}},
    {"en-US", "start a 5 minute timer", "set_timer", {{"time", "5 minute"}}},
    {"en-US", "stop the timer", "cancel_timer", {}},
    {"en-US", "what's the weather like today", "weather_query", {{"date", "today"}}},
    {"en-US", "weather in paris tomorrow", "weather_query", {{"place_name", "paris"}, {"date", "tomorrow"}}},
    {"en-US", "will it rain tomorrow", "weather_query", {{"weather_descriptor", "rain"}, {"date", "tomorrow"}}},
    {"en-US", "how is the wether", "weather_query", {}},
    {"en-US", "play some music", "play_music", {}},
    {"en-US", "play bohemian rhapsody", "play_music", {{"song_name", "bohemian rhapsody"}}},
    {"en-US", "pause the music", "pause_media", {}},
    {"en-US", "resume playback", "resume_media", {}},
    {"en-US", "next song", "next_track", {}},
    {"en-US", "skip this track", "next_track", {}},
    {"en-US", "play the previous song", "previous_track", {}},
    {"en-US", "turn the volume up", "audio_volume_up", {}},
    {"en-US", "make it louder", "audio_volume_up", {}},
    {"en-US", "lower the volume", "audio_volume_down", {}},
    {"en-US", "mute the sound", "audio_volume_mute", {}},
    {"en-US", "turn on wifi", "setting_on", {{"device_type", "wifi"}}},
    {"en-US", "turn on the wi-fi", "setting_on", {{"device_type", "wi fi"}}},
    {"en-US", "switch bluetooth off", "setting_off", {{"device_type", "bluetooth"}}},
    {"en-US", "enable do not disturb", "setting_on", {{"device_type", "do not disturb"}}},
    {"en-US", "turn off airplane mode", "setting_off", {{"device_type", "airplane mode"}}},
    {"en-US", "turn on the flash light", "setting_on", {{"device_type", "flash light"}}},
    {"en-US", "make the screen brighter", "brightness_up", {}},
    {"en-US", "dim the screen", "brightness_down", {}},
    {"en-US", "take a picture", "take_photo", {}},
    {"en-US", "take a selfie", "take_photo", {}},
    {"en-US", "what time is it", "datetime_query", {}},
    {"en-US", "WHAT TIME IS IT?!", "datetime_query", {}},
    {"en-US", "I think we should meet at the cafe tomorrow", "", {}},
    {"en-US", "the weather was lovely on our holiday in spain last year", "", {}},
    {"en-US", "I will call you when I get home", "", {}},
    {"en-US", "thanks for the birthday present", "", {}},
    {"en-US", "she opened the door and walked in", "", {}},

    {"ko-KR", "카메라 열어줘", "open_app", {{"app_name", "camera"}}},
    {"ko-KR", "카메라를 열어 줘", "open_app", {{"app_name", "camera"}}},
    {"ko-KR", "갤러리 앱 실행해줘", "open_app", {{"app_name", "gallery"}}},
    {"ko-KR", "계산기 좀 켜줘", "open_app", {{"app_name", "calculator"}}},
    {"ko-KR", "지도 닫아줘", "close_app", {{"app_name", "maps"}}},
    {"ko-KR", "엄마한테 전화해줘", "call_contact", {{"person", "엄마"}}},
    {"ko-KR", "김철수에게 전화 걸어줘", "call_contact", {{"person", "김철수"}}},
    {"ko-KR", "아빠한테 문자 보내줘", "send_message", {{"person", "아빠"}}},
    {"ko-KR", "전화 받아줘", "answer_call", {}},
    {"ko-KR", "전화 끊어", "end_call", {}},
    {"ko-KR", "오전 7시에 알람 맞춰줘", "alarm_set", {{"time", "오전 7시"}}},
    {"ko-KR", "내일 아침 6시 30분에 깨워줘", "alarm_set", {{"time", "내일 아침 6시 30분"}}},
    {"ko-KR", "알람 꺼줘", "alarm_remove", {}},
    {"ko-KR", "모든 알람 취소해줘", "alarm_remove", {}},
    {"ko-KR", "5분 타이머 맞춰줘", "set_timer", {{"time", "5분"}}},
    {"ko-KR", "10분 뒤에 알려줘", "set_timer", {{"time", "10분"}}},
    {"ko-KR", "타이머 취소해줘", "cancel_timer", {}},
    {"ko-KR", "오늘 날씨 어때", "weather_query", {{"date", "today"}}},
    {"ko-KR", "서울 날씨 알려줘", "weather_query", {{"place_name", "서울"}}},
    {"ko-KR", "내일 비 와?", "weather_query", {{"date", "tomorrow"}}},
    {"ko-KR", "날씨 어떄", "weather_query", {}},
    {"ko-KR", "음악 틀어줘", "play_music", {}},
    {"ko-KR", "아이유 노래 틀어줘", "play_music", {{"song_name", "아이유"}}},
    {"ko-KR", "음악 일시 정지", "pause_media", {}},
    {"ko-KR", "다시 재생해줘", "resume_media", {}},
    {"ko-KR", "다음 곡", "next_track", {}},
    {"ko-KR", "이 노래 건너뛰어", "next_track", {}},
    {"ko-KR", "이전 곡 틀어줘", "previous_track", {}},
    {"ko-KR", "소리 좀 키워줘", "audio_volume_up", {}},
    {"ko-KR", "볼륨 줄여줘", "audio_volume_down", {}},
    {"ko-KR", "음소거 해줘", "audio_volume_mute", {}},
    {"ko-KR", "와이파이 켜줘", "setting_on", {{"device_type", "wifi"}}},
    {"ko-KR", "블루투스 꺼줘", "setting_off", {{"device_type", "bluetooth"}}},
    {"ko-KR", "비행기 모드 켜줘", "setting_on", {{"device_type", "airplane_mode"}}},
    {"ko-KR", "손전등 켜", "setting_on", {{"device_type", "flashlight"}}},
    {"ko-KR", "블루트스 켜줘", "setting_on", {{"device_type", "bluetooth"}}},
    {"ko-KR", "화면 밝기 올려줘", "brightness_up", {}},
    {"ko-KR", "밝기 낮춰줘", "brightness_down", {}},
    {"ko-KR", "사진 찍어줘", "take_photo", {}},
    {"ko-KR", "지금 몇 시야?", "datetime_query", {}},
    {"ko-KR", "오늘 저녁에 친구를 만나기로 했어요", "", {}},
    {"ko-KR", "어제 본 영화가 정말 재미있었다", "", {}},
    {"ko-KR", "회의는 다음 주 월요일로 미뤄졌습니다", "", {}},
    {"ko-KR", "생일 축하해 사랑해", "", {}},

    // Phrasings the patterns were not written from.
    {"en-US", "hey can you launch the camera app for me", "open_app", {{"app_name", "camera"}}},
    {"en-US", "open up settings", "open_app", {{"app_name", "settings"}}},
    {"en-US", "please bring up my contacts", "open_app", {{"app_name", "contacts"}}},
    {"en-US", "ring my sister", "call_contact", {{"person", "my sister"}}},
    {"en-US", "phone the office", "call_contact", {{"person", "the office"}}},
    {"en-US",
     "message sarah that dinner is ready",
     "send_message",
     {{"person", "sarah"}, {"message", "dinner is ready"}}},
    {"en-US", "set my alarm for six thirty", "alarm_set", {{"time", "six thirty"}}},
    {"en-US", "delete the alarm at 8", "alarm_remove", {{"time", "8"}}},
    {"en-US", "timer for 3 minutes", "set_timer", {{"time", "3 minutes"}}},
    {"en-US", "cancel the timer please", "cancel_timer", {}},
    {"en-US", "is it going to rain today", "weather_query", {{"weather_descriptor", "rain"}, {"date", "today"}}},
    {"en-US", "what's the forecast for tomorrow", "weather_query", {{"date", "tomorrow"}}},
    {"en-US", "play some jazz", "play_music", {{"music_genre", "jazz"}}},
    {"en-US", "stop the music", "pause_media", {}},
    {"en-US", "skip to the next song", "next_track", {}},
    {"en-US", "go back to the last track", "previous_track", {}},
    {"en-US", "volume up please", "audio_volume_up", {}},
    {"en-US", "turn it down a bit", "audio_volume_down", {}},
    {"en-US", "switch on bluetooth", "setting_on", {{"device_type", "bluetooth"}}},
    {"en-US", "turn of the wifi", "setting_off", {{"device_type", "wifi"}}},
    {"en-US", "disable location services", "setting_off", {{"device_type", "location"}}},
    {"en-US", "reduce the brightness", "brightness_down", {}},
    {"en-US", "snap a photo", "take_photo", {}},
    {"en-US", "what's the time", "datetime_query", {}},
    {"en-US", "can you believe the game last night", "", {}},
    {"en-US", "open the window it's hot in here", "", {}},
    {"en-US", "I need to pick up the kids at five", "", {}},
    {"en-US", "my phone is almost dead", "", {}},

    // A second set written blind, later: synonyms, word order, slips.
    {"en-US", "dial my brother", "call_contact", {{"person", "my brother"}}},
    {"en-US", "can you ring grandma for me", "call_contact", {{"person", "grandma"}}},
    {"en-US", "get peter on the phone", "call_contact", {{"person", "peter"}}},
    {"en-US", "fire up the camera", "open_app", {{"app_name", "camera"}}},
    {"en-US", "pull up the music player", "open_app", {{"app_name", "music player"}}},
    {"en-US", "shut the browser", "close_app", {{"app_name", "browser"}}},
    {"en-US", "exit the settings app", "close_app", {{"app_name", "settings"}}},
    {"en-US", "kill the wifi", "setting_off", {{"device_type", "wifi"}}},
    {"en-US", "turn of bluetooth", "setting_off", {{"device_type", "bluetooth"}}},
    {"en-US", "enable airplane mode", "setting_on", {{"device_type", "airplane mode"}}},
    {"en-US", "turn the flashlight on", "setting_on", {{"device_type", "flashlight"}}},
    {"en-US", "pick up the phone", "answer_call", {}},
    {"en-US", "accept the call", "answer_call", {}},
    {"en-US", "end this call", "end_call", {}},
    {"en-US", "hang up the phone", "end_call", {}},
    {"en-US", "text mike I'm on my way", "send_message", {{"person", "mike"}, {"message", "im on my way"}}},
    {"en-US", "send a text to laura", "send_message", {{"person", "laura"}}},
    {"en-US", "set a timer for twenty minutes", "set_timer", {{"time", "twenty minutes"}}},
    {"en-US", "pause the song", "pause_media", {}},
    {"en-US", "next song please", "next_track", {}},
    {"en-US", "tell me the time please", "datetime_query", {}},
    {"en-US", "I'll call you back after the meeting", "", {}},
    {"en-US", "the camera on my new phone is amazing", "", {}},
    {"en-US", "we turned off the lights and watched a movie", "", {}},
    {"en-US", "can't wait to see you at the wedding next month", "", {}},
    {"en-US", "the bluetooth speaker you gave me stopped working", "", {}},
    {"en-US", "our flight lands at seven so dinner might be late", "", {}},
    {"en-US", "thanks for the music recommendations I loved the second album", "", {}},
    {"en-US", "she always sets three alarms because she hates being late", "", {}},
    {"en-US", "the weather was awful so we stayed home and played cards", "", {}},
    {"en-US", "dear team the office will be closed on friday", "", {}},

    // A third set, written against the device phrasings as they were, before
    // complaints about the screen, "the following track" and "the one before"
    // were added to them.
    {"en-US", "the screen is too bright", "brightness_down", {}},
    {"en-US", "my display is way too bright", "brightness_down", {}},
    {"en-US", "the screen is too dark i can't see anything", "brightness_up", {}},
    {"en-US", "can you make the display a bit brighter", "brightness_up", {}},
    {"en-US", "skip to the following track", "next_track", {}},
    {"en-US", "play the next one", "next_track", {}},
    {"en-US", "i don't like this song skip it", "next_track", {}},
    {"en-US", "go back to the song before", "previous_track", {}},
    {"en-US", "play the one before this", "previous_track", {}},
    {"en-US", "phone my dad", "call_contact", {{"person", "my dad"}}},
    {"en-US", "can you ring my sister for me", "call_contact", {{"person", "my sister"}}},
    {"en-US", "i need to talk to grandma call her", "call_contact", {{"person", "grandma"}}},
    {"en-US",
     "send a message to my wife that i'll be home soon",
     "send_message",
     {{"person", "my wife"}, {"message", "ill be home soon"}}},
    {"en-US", "message tom running late", "send_message", {{"person", "tom"}, {"message", "running late"}}},
    {"en-US", "continue the video", "resume_media", {}},
    {"en-US", "pick up where i left off", "resume_media", {}},
    {"en-US", "pause the video for a second", "pause_media", {}},
    {"en-US", "hold on stop the music", "pause_media", {}},
    {"en-US", "it's too loud", "audio_volume_down", {}},
    {"en-US", "i can't hear it turn it up", "audio_volume_up", {}},
    {"en-US", "shut up", "audio_volume_mute", {}},
    {"en-US", "i need wifi turn it on", "setting_on", {{"device_type", "wifi"}}},
    {"en-US", "get rid of airplane mode", "setting_off", {{"device_type", "airplane mode"}}},
    {"en-US", "show me my photos", "open_app", {{"app_name", "photos"}}},
    {"en-US", "i'm done with maps close it", "close_app", {{"app_name", "maps"}}},
    {"en-US", "answer the phone", "answer_call", {}},
    {"en-US", "remind me in five minutes with a timer", "set_timer", {{"time", "five minutes"}}},
    {"en-US", "wake me up at seven tomorrow", "alarm_set", {{"time", "seven"}, {"date", "tomorrow"}}},
    {"en-US", "turn off all my alarms", "alarm_remove", {}},
    {"en-US", "do i need a jacket today", "weather_query", {{"weather_descriptor", "jacket"}, {"date", "today"}}},
    // The message of a command is dictated text; the command around it decides.
    {"en-US", "text mom I'm running late", "send_message", {{"person", "mom"}, {"message", "im running late"}}},
    {"en-US",
     "text sarah I can't make it tonight",
     "send_message",
     {{"person", "sarah"}, {"message", "i cant make it tonight"}}},

    {"ko-KR", "카메라 좀 켜 줄래", "open_app", {{"app_name", "camera"}}},
    {"ko-KR", "설정 열어", "open_app", {{"app_name", "settings"}}},
    {"ko-KR", "메모장 실행", "open_app", {{"app_name", "notes"}}},
    {"ko-KR", "엄마에게 전화 좀 걸어줘", "call_contact", {{"person", "엄마"}}},
    {"ko-KR", "민수한테 메시지 보내 줘", "send_message", {{"person", "민수"}}},
    {"ko-KR", "알람 7시로 맞춰줘", "alarm_set", {{"time", "7시"}}},
    {"ko-KR", "아침 8시에 깨워 줘", "alarm_set", {{"time", "아침 8시"}}},
    {"ko-KR", "3분 타이머 시작", "set_timer", {{"time", "3분"}}},
    {"ko-KR", "타이머 멈춰", "cancel_timer", {}},
    {"ko-KR", "내일 부산 날씨 어때요", "weather_query", {{"date", "tomorrow"}, {"place_name", "부산"}}},
    {"ko-KR", "이번 주말 날씨 알려 줘", "weather_query", {{"date", "weekend"}}},
    {"ko-KR", "노래 좀 틀어 줘", "play_music", {}},
    {"ko-KR", "일시정지", "pause_media", {}},
    {"ko-KR", "계속 재생", "resume_media", {}},
    {"ko-KR", "다음 노래 틀어줘", "next_track", {}},
    {"ko-KR", "소리 줄여", "audio_volume_down", {}},
    {"ko-KR", "와이파이 꺼", "setting_off", {{"device_type", "wifi"}}},
    {"ko-KR", "블루투스 연결해줘", "setting_on", {{"device_type", "bluetooth"}}},
    {"ko-KR", "화면 좀 어둡게 해줘", "brightness_down", {}},
    {"ko-KR", "셀카 찍어", "take_photo", {}},
    {"ko-KR", "현재 시간 알려줘", "datetime_query", {}},
    {"ko-KR", "내일 회사에 일찍 가야 해", "", {}},
    {"ko-KR", "이 노래 정말 좋다", "", {}},
    {"ko-KR", "카메라가 고장 났어요", "", {}},
    {"ko-KR", "전화 왔었어?", "", {}},
};

// Scores kTable separately for each locale, so that good results in one cannot hide a drop in the
// other. Single misses are tolerated up to the thresholds at the end. A new row that fails is
// printed but does not by itself fail the test.
TEST(IntentEngine, LabelledUtterancesReachTheAccuracyThreshold) {
  const DataSet &data = Installed();
  struct Score {
    // Two denominators are needed: intent accuracy is taken over total, dictation rows included,
    // and slot accuracy over commands, since a row without a command has no slots to get right.
    int total = 0, intent_ok = 0, commands = 0, slots_ok = 0;
  };
  // Indexing by locale creates a zeroed Score on first sight, so a row of a new locale needs no
  // registration here and gets its own thresholds check below.
  std::map<std::string, Score> scores;
  for (const Labelled &row : kTable) {
    Score &s = scores[row.locale];
    std::optional<Match> m = data.Understand(row.locale, row.utterance);
    // No match is turned into the empty string, the same mark the table uses for dictation, so one
    // comparison covers both kinds of row.
    std::string got = m ? m->intent : "";
    Slots slots;
    // The match holds its slots as a sequence of pairs. Copying them into a map makes the
    // comparison independent of their order; if a type came twice, the later value would stand.
    if (m)
      for (const auto &[k, v] : m->slots) slots[k] = v;
    ++s.total;
    if (got == row.intent) ++s.intent_ok;
    if (*row.intent != '\0') {
      ++s.commands;
      // Slots count only together with the right intent. For "delete the alarm at 8", alarm_remove
      // without the time adds to intent_ok but not to slots_ok, and a wrong intent adds to
      // neither.
      if (got == row.intent && slots == row.slots) ++s.slots_ok;
    }
    // Every miss is listed, so that a drop shows what broke.
    if (got != row.intent || (*row.intent != '\0' && slots != row.slots))
      std::printf("miss: %s \"%s\": got %s, want %s\n", row.locale, row.utterance,
                  m ? MatchToJson(*m).c_str() : "no command", *row.intent ? row.intent : "no command");
  }
  for (const auto &[locale, s] : scores) {
    // The cast keeps this from being an integer division, which would give 0 for anything short of
    // a perfect score.
    double intent_acc = static_cast<double>(s.intent_ok) / s.total;
    // The division relies on each locale in the table having at least one command row, as both do
    // now. A locale added with dictation rows alone would divide by zero.
    double slot_acc = static_cast<double>(s.slots_ok) / s.commands;
    std::printf("%s: intent accuracy %.3f (%d/%d), slot accuracy %.3f (%d/%d)\n", locale.c_str(), intent_acc,
                s.intent_ok, s.total, slot_acc, s.slots_ok, s.commands);
    // Both limits are inclusive: of 20 rows, 18 right is exactly 0.9 and passes, 17 does not.
    // EXPECT lets the loop go on, so the figures of the second locale are still printed when the
    // first falls short.
    EXPECT_GE(intent_acc, 0.9) << locale;
    EXPECT_GE(slot_acc, 0.85) << locale;
  }
}

}  // namespace

namespace {

// Pins down the text form the rest of the engine works on. The expected values in the other tests,
// such as "wi fi" and "ill be late", follow from these rules, so a change here moves them too.
TEST(IntentEngine, NormalizeFoldsCasePunctuationAndSpace) {
  // The punctuation rules depend on the neighbours. An apostrophe vanishes and joins ("whats"), a
  // hyphen becomes a space, and a colon inside a time stays ("6:30"). Full stops between single
  // letters are dropped ("A.M." gives "am"), but one between longer words separates them
  // ("Mr.Smith" gives "mr smith"). Bytes that are not valid UTF-8, including the overlong pair
  // \xc0\xaf, disappear without leaving a double space. Input of punctuation alone gives an empty
  // string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Open   THE Camera!! ", "open the camera"},
      {"what's the time?", "whats the time"},
      {"wake me at 6:30, please.", "wake me at 6:30 please"},
      {"at 6:45 A.M. or 7 p.m. in the U.S.A.", "at 6:45 am or 7 pm in the usa"},
      {"Mr.Smith ends.Then e.g. x", "mr smith ends then eg x"},
      {"turn on wi-fi", "turn on wi fi"},
      {"카메라를\t열어 줘…", "카메라를 열어 줘"},
      {"ÉCOUTE «ça»", "écoute ça"},
      {"bad\xff\xfe bytes \xc0\xaf here", "bad bytes here"},
      {"?!...", ""},
  };
  for (const auto &[in, want] : cases) EXPECT_EQ(velmora::nlu::Normalize(in), want) << in;
}

// Uses a small model written in place instead of the installed data, so that the confidence rules
// are tested apart from the real patterns and a change to those cannot upset it.
TEST(IntentEngine, PatternConfidenceDropsWithRecognitionErrorsButStaysAboveThreshold) {
  std::string error;
  // The one pattern takes "open" or "launch", an optional "the", and a word from the app entity.
  // The second app, "cinema", gives the misspelt "camra" something else to be confused with. No
  // threshold is set, so the checks below use the model's own default through threshold().
  auto en = LocaleModel::Parse(
      R"({"locale":"en-US","fillers":["um","could","you","now","please"],
          "entities":{"app":{"camera":["camera"],"cinema":["cinema app"]}},
          "intents":[{"name":"open_app","patterns":["open|launch [the] {app}"]}]})",
      "en-US", &error);
  ASSERT_NE(en, nullptr) << error;
  // Three readings of one command: word for word, with a letter lost in both "open" and "camera",
  // and with five of the listed fillers around it. The last two must cost some confidence, but not
  // so much that the command is refused.
  std::optional<Match> exact = en->Best("open the camera");
  std::optional<Match> slip = en->Best("opn the camra");
  std::optional<Match> padded = en->Best("um could you open the camera now please");
  // All three are checked before any is dereferenced below, since reading an empty optional is
  // undefined.
  ASSERT_TRUE(exact && slip && padded);
  EXPECT_DOUBLE_EQ(exact->confidence, 1.0);
  for (const Match *m : {&*slip, &*padded}) {
    EXPECT_EQ(m->intent, "open_app");
    EXPECT_LT(m->confidence, 1.0);
    EXPECT_GE(m->confidence, en->threshold());
  }
  // Words that only look alike are not enough.
  std::optional<Match> far = en->Best("pen the lemons");
  // Two outcomes are accepted because Best may return a match that is below the threshold. For a
  // pattern model, having a match is not yet having a command: the caller must compare the
  // confidence too.
  EXPECT_TRUE(!far || far->confidence < en->threshold());
}

// A Hangul verb read with one jamo wrong is still the verb; another verb whose
// stem shares most jamo ("알려줘" tell me, "들려줘" let me hear) is not.
TEST(IntentEngine, HangulWordsCloseInJamoButOfAnotherSyllableDoNotMatch) {
  std::string error;
  // The slot {song_name:text} takes any words, so the verb at the end alone decides whether the
  // sentence is about music. That makes this pattern a strict test of how near a misheard verb may
  // come.
  auto ko = LocaleModel::Parse(
      R"({"locale":"ko-KR","threshold":0.7,
          "intents":[{"name":"play_music","patterns":["{song_name:text} 들려줘|틀어줘"]}]})",
      "ko-KR", &error);
  ASSERT_NE(ko, nullptr) << error;
  // The text to match and whether it must be taken for play_music with enough confidence. Both
  // verbs of the pattern are open to each text, so a false case has to stay away from "틀어줘" as
  // well as from "들려줘".
  struct Case {
    const char *text;
    bool music;
  } cases[] = {
      {"아리랑 들려줘", true},
      {"아리랑 둘려줘", true},   // one vowel misheard
      {"아리랑 들려조", true},   // one vowel of another syllable
      {"뉴스 알려줘", false},    // initial and vowel of the stem differ
      {"레시피 알려줘", false},
      {"아리랑 불러줘", false},
  };
  for (const Case &c : cases) {
    std::optional<Match> m = ko->Best(c.text);
    // A weak match counts as no music here, which is why the confidence is compared as well as the
    // intent. Dropping that comparison would make the false cases fail on matches the engine
    // itself would not act on.
    bool music = m && m->intent == "play_music" && m->confidence >= ko->threshold();
    // The failure text adds the intent and confidence, if there was a match, so it shows how far a
    // near miss lies from the threshold of 0.7.
    EXPECT_EQ(music, c.music) << c.text << (m ? " " + m->intent + " " + std::to_string(m->confidence) : "");
  }
}

// Runs against the installed en-US model. Its exact scores may change with training, so apart from
// clear-cut intents the test checks properties that should hold for any good model: the range and
// rounding of the confidence, and where the slot words come from.
TEST(IntentEngine, TrainedModelAnswersLatinScriptWithItsWordsAndCalibratedConfidence) {
  const DataSet &data = Installed();
  const LocaleModel *en = data.Find("en-US");
  ASSERT_NE(en, nullptr);
  // Fatal, because what follows describes a trained model. With a pattern file under en-US the
  // later failures would only mislead.
  ASSERT_TRUE(en->trained());
  // Every intent name is a corpus label or a device intent, never the class
  // of dictated text.
  std::vector<std::string> names = en->intent_names();
  // A sample, not the complete list: names may be added to the model without touching this test,
  // but losing one of these fails it.
  for (const char *intent : {"alarm_set", "weather_query", "audio_volume_mute", "iot_hue_lightoff", "open_app",
                             "take_photo", "brightness_down", "datetime_query"})
    EXPECT_NE(std::find(names.begin(), names.end(), intent), names.end()) << intent;
  // The class for dictated text takes part in classification, yet callers see it as an empty
  // result rather than as an intent, so it must not be listed among the names.
  EXPECT_EQ(std::find(names.begin(), names.end(), "not_a_command"), names.end());

  // The capitals, comma and exclamation mark show that Best normalises its input itself. In the
  // slot check further down, a space on each side of the value makes it match whole words only:
  // "alarm" would be found, "arm" would not.
  std::optional<Match> m = en->Best("Set an alarm for 6:30 tomorrow, please!");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->intent, "alarm_set");
  EXPECT_GT(m->confidence, 0.0);
  EXPECT_LE(m->confidence, 1.0);
  // The confidence comes rounded to two decimals. The comparison allows for a few units in the
  // last place because such values are not exact in binary: 0.57 * 100 gives 56.99999999999999,
  // not 57.
  EXPECT_DOUBLE_EQ(m->confidence * 100, std::round(m->confidence * 100));
  EXPECT_EQ(m->locale, "en-US");
  // Slot values are the utterance's own (normalised) words.
  for (const auto &[type, value] : m->slots)
    EXPECT_NE(std::string(" set an alarm for 6:30 tomorrow please ").find(" " + value + " "), std::string::npos)
        << type << "=" << value;

  // Text the model cannot have learnt anything from is no command.
  EXPECT_FALSE(en->Best("카메라 열어줘"));
  // Invented words in Latin letters, and then digits alone: the script fits the model here, but
  // there is no known word to decide on, so the answer has to be empty and not the likeliest
  // class.
  EXPECT_FALSE(en->Best("zorp blicket"));
  EXPECT_FALSE(en->Best("1234 5678"));
  // Under ko-KR, Latin script goes to the en-US model; under fr-FR (Latin
  // script itself) nothing is borrowed.
  std::optional<Match> borrowed = data.Understand("ko-KR", "please open the camera");
  // The locale in the result is that of the model which answered, not the one asked for. A caller
  // that passes ko-KR must therefore be ready to get en-US back.
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(borrowed->intent, "open_app");
  EXPECT_EQ(borrowed->locale, "en-US");
  // The counterpart of the borrowed case: Hangul under the same locale stays with the Korean
  // model, so it is the script of the text that decides.
  EXPECT_EQ(data.Understand("ko-KR", "카메라 열어줘")->locale, "ko-KR");
}

// Returns the raw bytes of an installed file; binary mode keeps them from being altered on
// platforms that translate line ends. A file that cannot be opened gives an empty string and no
// error, so callers have to check where that matters.
std::string ReadInstalled(const std::string &name) {
  std::ifstream in(std::string(VELMORA_NLU_DATA_BUILD_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads the real model files through a reader that can swap one of them, so that each fault can be
// tried on its own while the rest stays valid.
TEST(IntentEngine, TrainedModelFilesAreCheckedForTheirRoleAndTheDetectorIsAsked) {
  const std::string intents = ReadInstalled("en-US.intents"), slots = ReadInstalled("en-US.slots"),
                    detector = ReadInstalled("en-US.dictation.bin");
  // Without this check a missing detector would show up further down as a refused model, which
  // looks like a fault in the parser.
  ASSERT_FALSE(detector.empty());
  std::vector<std::string> files_read;
  // Parses a locale file with the installed intents and slots, but with the given bytes in place
  // of the detector. It starts files_read afresh, so the list afterwards tells what this one call
  // asked for.
  auto parse = [&](const std::string &json, const std::string &dictation_model, std::string *error) {
    files_read.clear();
    // The reader the parser calls for each model file: it fills in the bytes and returns true, or
    // returns false with a reason in the third argument. This one cannot fail and so leaves that
    // argument unnamed.
    auto read = [&](const std::string &name, std::string *bytes, std::string *) {
      files_read.push_back(name);
      *bytes = name == "en-US.intents" ? intents : name == "en-US.slots" ? slots : dictation_model;
      return true;
    };
    return LocaleModel::ParseTrained(json, "en-US", read, error);
  };
  // The closing brace is left off on purpose, so that each case can add further keys before it:
  // trained + "}" is the plain file.
  const std::string trained = R"({"locale":"en-US","model":"trained")";
  struct Case {
    std::string json, dictation_model;
    const char *error_part;
  };
  // Each row has one fault. The expected text is the name of the file or key at fault, not the
  // full message, so the wording may change as long as it still tells the user where to look.
  const std::vector<Case> cases = {
      // The intent classifier is no detector: its classes are the intents.
      {trained + "}", intents, "en-US.dictation.bin"},
      {trained + "}", "not a model", "en-US.dictation.bin"},
      {trained + R"(,"dictation_threshold":1.5})", detector, "dictation_threshold"},
      {trained + R"(,"dictation_threshold":"low"})", detector, "dictation_threshold"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_EQ(parse(c.json, c.dictation_model, &error), nullptr) << c.json;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.json << " -> " << error;
  }
  std::string error;
  // A locale file that is wrong costs no model file read.
  EXPECT_EQ(parse(R"({"locale":"en-US","model":"trained","threshold":2})", detector, &error), nullptr);
  // The out-of-range threshold must be found before the reader is called at all. The list was
  // emptied at the start of that parse call, so names from the cases above cannot hide a read.
  EXPECT_TRUE(files_read.empty());
  auto usual = parse(trained + "}", detector, &error);
  ASSERT_NE(usual, nullptr) << error;
  // The order counts as well as the names. The failing reader below relies on it: the first file
  // asked for is the one its error names.
  EXPECT_EQ(files_read, (std::vector<std::string>{"en-US.intents", "en-US.slots", "en-US.dictation.bin"}));
  // A file that cannot be read ends the loading with the reader's reason.
  auto unreadable = [](const std::string &name, std::string *, std::string *why) {
    *why = name + ": gone";
    // The reader has to set the reason before it returns false, because that text is what the user
    // gets to see.
    return false;
  };
  EXPECT_EQ(LocaleModel::ParseTrained(trained + "}", "en-US", unreadable, &error), nullptr);
  // Compared in full and not searched for, so the reader's reason must come through unchanged,
  // with nothing put before or after it.
  EXPECT_EQ(error, "en-US.intents: gone");
  // The same sentence is put to the strict model below. It must be a command here, or the empty
  // answer there would prove nothing about the threshold.
  EXPECT_TRUE(usual->Best("set an alarm for six tomorrow"));
  // A detector that takes everything for dictation leaves no command.
  auto strict = parse(trained + R"(,"dictation_threshold":0})", detector, &error);
  ASSERT_NE(strict, nullptr) << error;
  EXPECT_FALSE(strict->Best("set an alarm for six tomorrow"));

  // A classifier over a sentence encoder that the hub cache does not have is
  // refused, naming the encoder (the agent never downloads one).
  const size_t encoder_line = intents.find("\nencoder ");
  // Applies when the installed classifier has a line that starts with "encoder ". A classifier
  // trained on words alone has none, and the check is then skipped without failing.
  if (encoder_line != std::string::npos) {
    std::string elsewhere = intents;
    // "\nencoder " is nine characters long, the line break included, so this is the first
    // character of the encoder's name. The name runs to the next space, and what follows on that
    // line is kept as it was.
    const size_t repo = encoder_line + 9;
    elsewhere.replace(repo, elsewhere.find(' ', repo) - repo, "velmora-test/no-such-encoder");
    auto read = [&](const std::string &name, std::string *bytes, std::string *) {
      *bytes = name == "en-US.intents" ? elsewhere : name == "en-US.slots" ? slots : detector;
      return true;
    };
    // The detector and slots are the good ones here, so the changed name is the only thing that
    // can cause the refusal.
    EXPECT_EQ(LocaleModel::ParseTrained(trained + "}", "en-US", read, &error), nullptr);
    EXPECT_NE(error.find("velmora-test/no-such-encoder"), std::string::npos) << error;
  }
}

// An encoder that gives all its probability to one class and, with tags,
// to one tag a word.
class OneClassEncoder : public velmora::nlu::IntentEncoder {
 public:
  // word_tags holds one tag for each word of the utterance the test will use, by position. Left
  // empty, the encoder has no tag head. The body reads the member and not the parameter, which has
  // been moved from by then.
  OneClassEncoder(std::vector<std::string> classes, std::string sure, double weight,
                  std::vector<std::string> word_tags = {}, double tag_weight = 0.0)
      : classes_(std::move(classes)),
        sure_(std::move(sure)),
        weight_(weight),
        word_tags_(std::move(word_tags)),
        tag_weight_(tag_weight) {
    // Collects the distinct tags in order of first appearance: O, O, O, O, B-date, I-date gives O,
    // B-date, I-date. A tag that is not in word_tags is thus unknown to this head, which one of
    // the tag cases below makes use of.
    for (const std::string &tag : word_tags_)
      if (std::find(tags_.begin(), tags_.end(), tag) == tags_.end()) tags_.push_back(tag);
  }
  const std::vector<std::string> &classes() const override { return classes_; }
  double weight() const override { return weight_; }
  const std::vector<std::string> &tags() const override { return tags_; }
  double tag_weight() const override { return tag_weight_; }
  // The text is ignored, so the result is fixed by the constructor and a test can work out the
  // outcome by hand. Scores follow the order of classes() and tags(), which is how a reader tells
  // which number belongs to which name.
  Reading Read(const std::string &) const override {
    Reading r;
    // If sure_ is not among the classes, every score is 0, so tests must pass a name from the
    // list.
    for (const std::string &c : classes_) r.intents.push_back(c == sure_ ? 1.0f : 0.0f);
    // Makes one row for each entry of word_tags_, however many words the utterance has. A shorter
    // list therefore leaves the last words without a row.
    for (const std::string &sure_tag : word_tags_) {
      std::vector<float> &logp = r.word_tags.emplace_back();
      // These are logarithms: 0 is probability 1, and -20 is about two in a thousand million. A
      // finite value keeps the sums finite and lets the tag weight scale it: at weight 1000 the
      // gap between two tags becomes 20000.
      for (const std::string &tag : tags_) logp.push_back(tag == sure_tag ? 0.0f : -20.0f);
    }
    return r;
  }

 private:
  std::vector<std::string> classes_;
  std::string sure_;
  // The share of the encoder in the intent decision: at 0 the classifier decides alone, at 1 the
  // encoder does.
  double weight_;
  // word_tags_ has an entry for each word and may repeat a tag; tags_ has each tag once and gives
  // the columns of a row.
  std::vector<std::string> word_tags_, tags_;
  double tag_weight_;
};

// Covers both parts of an encoder: its share in the choice of intent and, further down, its tag
// head's share in the slots. The stub makes its side certain, so the weight is what decides each
// result.
TEST(IntentEngine, AFineTunedEncoderIsWeighedWithTheClassifierAndMustKnowItsIntents) {
  const std::string intents = ReadInstalled("en-US.intents"), slots = ReadInstalled("en-US.slots"),
                    detector = ReadInstalled("en-US.dictation.bin");
  std::vector<std::string> files_read;
  auto read = [&](const std::string &name, std::string *bytes, std::string *) {
    // Any name other than the three known files gets the placeholder bytes. The factory below
    // checks for them, which shows that the parser hands over what the reader gave.
    files_read.push_back(name);
    *bytes = name == "en-US.intents"         ? intents
             : name == "en-US.slots"         ? slots
             : name == "en-US.dictation.bin" ? detector
                                             : "encoder bytes";
    return true;
  };
  const std::string trained = R"({"locale":"en-US","model":"trained")";
  const std::string with_encoder = trained + R"(,"intent_encoder":"en-US.encoder"})";
  std::string error;
  // The baseline without an encoder. Its intent names supply the class list for the stub, and its
  // answer is what weight 0 has to reproduce.
  auto words_alone = LocaleModel::ParseTrained(trained + "}", "en-US", read, &error);
  ASSERT_NE(words_alone, nullptr) << error;
  // An encoder must know the same classes as the classifier. intent_names() leaves out the class
  // for dictated text, so it is added by hand, and the sort moves it from the end to its
  // alphabetical place.
  std::vector<std::string> classes = words_alone->intent_names();
  classes.push_back("not_a_command");
  std::sort(classes.begin(), classes.end());
  // Makes the factory that ParseTrained calls to turn the encoder file into an object. sure and
  // weight are copied because the factory outlives this call; classes is held by reference and has
  // to stay alive until parsing is done.
  auto with = [&](const std::string &sure, double weight) {
    return [&classes, sure, weight](std::string bytes, const std::string &name, std::string *) {
      EXPECT_EQ(bytes, "encoder bytes");
      EXPECT_EQ(name, "en-US.encoder");
      return std::make_unique<OneClassEncoder>(classes, sure, weight);
    };
  };
  const std::string request = "set an alarm for six tomorrow";
  const std::optional<Match> alone = words_alone->Best(request);
  ASSERT_TRUE(alone);
  // The cases below set the encoder against this answer. If the classifier itself said
  // weather_query, they could not show which of the two had decided.
  ASSERT_EQ(alone->intent, "alarm_set");
  struct Case {
    std::string sure;
    double weight;
    // Empty means that Best must give no match, as opposed to an intent of any name.
    std::optional<std::string> intent;  // nothing: no command
  };
  const std::vector<Case> cases = {
      {"weather_query", 0.0, "alarm_set"},    // weight 0: the classifier's answer
      {"alarm_set", 0.6, "alarm_set"},        // agreeing
      {"weather_query", 1.0, "weather_query"},  // the encoder alone
      {"not_a_command", 1.0, std::nullopt},   // which may say it is no command
  };
  for (const Case &c : cases) {
    files_read.clear();
    auto model = LocaleModel::ParseTrained(with_encoder, "en-US", read, &error, with(c.sure, c.weight));
    ASSERT_NE(model, nullptr) << error;
    // The encoder is read after the other files. The list is cleared for each case, so the name
    // cannot be left over from the case before.
    EXPECT_EQ(files_read.back(), "en-US.encoder");
    std::optional<Match> m = model->Best(request);
    // Fatal, so that past this line the match and the expected intent are either both there or
    // both absent, and dereferencing them below is valid.
    ASSERT_EQ(m.has_value(), c.intent.has_value()) << c.sure << " " << c.weight;
    if (!m) continue;
    EXPECT_EQ(m->intent, *c.intent) << c.sure << " " << c.weight;
    // The exact confidence is checked only at the two ends, where it does not depend on the
    // trained scores: the stub's certainty at 1, the classifier's own figure at 0. At 0.6 it would
    // change with the model, so only the intent is compared.
    if (c.weight == 1.0) {
      EXPECT_DOUBLE_EQ(m->confidence, 1.0);
    } else if (c.weight == 0.0) {
      // Plain equality: an encoder of weight 0 must not disturb the result even by rounding.
      EXPECT_EQ(m->confidence, alone->confidence);
    }
  }
  // Refused: another file name, an encoder of other intents, and a file the
  // build cannot read (this one is not an intent encoder file, or the build
  // has no encoder).
  EXPECT_EQ(LocaleModel::ParseTrained(trained + R"(,"intent_encoder":"../x.encoder"})", "en-US", read, &error,
                                      with("alarm_set", 0.5)),
            nullptr);
  // The message has to name the one file name that is accepted for this locale, not merely repeat
  // the rejected one.
  EXPECT_NE(error.find("en-US.encoder"), std::string::npos) << error;
  // A valid encoder for just two classes. Its scores could not be lined up with the classifier's,
  // so the model has to be refused at loading and not at the first utterance.
  auto fewer = [&](std::string, const std::string &, std::string *) {
    return std::make_unique<OneClassEncoder>(std::vector<std::string>{"alarm_set", "not_a_command"}, "alarm_set", 0.5);
  };
  EXPECT_EQ(LocaleModel::ParseTrained(with_encoder, "en-US", read, &error, fewer), nullptr);
  EXPECT_NE(error.find("intents are not those"), std::string::npos) << error;
  // The same locale file as in the passing cases, but with no factory given. The encoder it names
  // must not be skipped silently, which would leave a model that answers differently from the one
  // configured.
  EXPECT_EQ(LocaleModel::ParseTrained(with_encoder, "en-US", read, &error), nullptr);
  EXPECT_NE(error.find("en-US.encoder"), std::string::npos) << error;

  // A tag head's word scores are added to the tagger's, times its weight:
  // at weight 0 the tagger's slots, at a large weight the head's; the words
  // it has no entry for keep the tagger's tags, and a tag of the tagger's
  // that the head lacks is never given where it speaks.
  const std::vector<std::pair<std::string, std::string>> tagger_slots = alone->slots;
  // If the tagger found no slots, the cases that expect its result could not be told apart from
  // the case that expects none.
  ASSERT_FALSE(tagger_slots.empty());
  // One tag for each of the six words of the request: "set an alarm for" is O, "six" begins a date
  // and "tomorrow" continues it, which gives the single slot "six tomorrow".
  const std::vector<std::string> head = {"O", "O", "O", "O", "B-date", "I-date"};
  // The head's tags and weight, with the slots expected in order: they are compared as a sequence,
  // so the order of the pairs matters here, unlike in the accuracy table.
  struct TagCase {
    std::vector<std::string> word_tags;
    double tag_weight;
    std::vector<std::pair<std::string, std::string>> slots;
  };
  // The weight of 1000 turns the head's gap of 20 into 20000, far more than the tagger's scores
  // are meant to make up for, so the head wins wherever it has a row. In the last case it has rows
  // for the first three words only.
  const std::vector<TagCase> tag_cases = {
      {head, 0.0, tagger_slots},
      {head, 1000.0, {{"date", "six tomorrow"}}},
      // "I-date" straight after "O" is not allowed (nor is "B-date", which
      // this head does not know): no slot at all.
      {{"O", "O", "O", "O", "I-date", "I-date"}, 1000.0, {}},
      {{"O", "O", "O"}, 1000.0, tagger_slots},  // "for six tomorrow": the tagger's
  };
  for (const TagCase &c : tag_cases) {
    auto tagged = [&](std::string, const std::string &, std::string *) {
      // The encoder votes for alarm_set, as the classifier does, so the intent stays put and a
      // difference in the result can come only from the tags.
      return std::make_unique<OneClassEncoder>(classes, "alarm_set", 0.5, c.word_tags, c.tag_weight);
    };
    auto model = LocaleModel::ParseTrained(with_encoder, "en-US", read, &error, tagged);
    ASSERT_NE(model, nullptr) << error;
    std::optional<Match> m = model->Best(request);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->slots, c.slots) << c.tag_weight;
  }
}

// Checks the JSON as a client would read it, by parsing it again, so that spacing and the order of
// the keys are free to change.
TEST(IntentEngine, ResultIsTheDocumentedJsonObject) {
  std::optional<Match> m = Installed().Understand("ko-KR", "와이파이 켜줘");
  ASSERT_TRUE(m);
  nlohmann::json j = nlohmann::json::parse(MatchToJson(*m));
  EXPECT_EQ(j["intent"], "setting_on");
  // The nested braces build an object, because the library takes a list of pairs that begin with a
  // string as keys and values. Comparing it whole also rules out extra slots.
  EXPECT_EQ(j["slots"], nlohmann::json({{"device_type", "wifi"}}));
  EXPECT_EQ(j["locale"], "ko-KR");
  // The utterance fits a Korean pattern word for word, which is what earns the full confidence of
  // 1.
  EXPECT_DOUBLE_EQ(j["confidence"].get<double>(), 1.0);
  // The text begins with the object, as clients test for.
  EXPECT_EQ(MatchToJson(*m).front(), '{');
}

// Input that no recogniser should produce must end in an empty result or in valid JSON, never in
// an exception.
TEST(IntentEngine, HostileUtterancesGiveNoCommandAndValidJson) {
  const DataSet &data = Installed();
  std::string long_text;
  // 2000 times 16 characters makes 32000. Each piece alone would be a command, so it is the length
  // and not the wording that has to lead to no match.
  for (int i = 0; i < 2000; ++i) long_text += "open the camera ";
  EXPECT_FALSE(data.Understand("en-US", long_text));
  EXPECT_FALSE(data.Understand("en-US", ""));
  // This normalises to nothing, so it has to behave like the empty string above even though it is
  // not empty itself.
  EXPECT_FALSE(data.Understand("en-US", " ,.;!? "));
  // The text is a good en-US command. An unknown locale must still give no match and not fall back
  // to another model.
  EXPECT_FALSE(data.Understand("xx-XX", "open the camera"));
  // A slot taken from invalid UTF-8 still gives a valid JSON text.
  std::optional<Match> m = data.Understand("en-US", "call \xe2\x28\xa1 bob\xff");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->intent, "call_contact");
  // Writing and parsing are both inside the check. The library's parser rejects invalid UTF-8, so
  // stray bytes that reached the slot value would make this throw.
  EXPECT_NO_THROW(nlohmann::json::parse(MatchToJson(*m)));
}

// Each broken file must give a null model and a message that names the fault, since whoever edits
// the data has nothing else to go by.
TEST(IntentEngine, DataFileErrorsAreReported) {
  struct Case {
    const char *json;
    const char *error_part;
  };
  // Each row breaks one rule in a file that is otherwise as small as possible, so the expected
  // message cannot come from some other fault. "[open]" is refused because all of it is optional:
  // such a pattern could match without a single word being said.
  const std::vector<Case> cases = {
      {"not json", "not a JSON object"},
      {R"({"locale":"de-DE","intents":[{"name":"a","patterns":["x"]}]})", "\"locale\""},
      {R"({"locale":"en-US"})", "\"intents\""},
      {R"({"locale":"en-US","threshold":2,"intents":[{"name":"a","patterns":["x"]}]})", "threshold"},
      {R"({"locale":"en-US","intents":[{"name":"a","patterns":["open {app}"]}]})", "unknown entity"},
      {R"({"locale":"en-US","intents":[{"name":"a","patterns":["[open"]}]})", "unclosed"},
      {R"({"locale":"en-US","intents":[{"name":"a","patterns":["open]"]}]})", "unbalanced"},
      {R"({"locale":"en-US","intents":[{"name":"a","patterns":["[open]"]}]})", "no required word"},
      {R"({"locale":"en-US","intents":[{"name":"a","patterns":[7]}]})", "not a text"},
      {R"({"locale":"en-US","entities":{"app":{"cam":[]}},"intents":[{"name":"a","patterns":["x"]}]})", "synonym"},
  };
  for (const Case &c : cases) {
    std::string error;
    // The locale passed in is always en-US, which is why the file that declares de-DE is refused
    // although its content is well formed.
    EXPECT_EQ(LocaleModel::Parse(c.json, "en-US", &error), nullptr) << c.json;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.json << " -> " << error;
  }
  std::string error;
  // A correct file of the same shape as the broken ones. Without it, a parser that refused
  // everything would pass the loop above.
  auto ok = LocaleModel::Parse(
      R"({"locale":"en-US","entities":{"app":{"cam":["camera"]}},
          "intents":[{"name":"open","patterns":["open [the] {app}"]}]})",
      "en-US", &error);
  ASSERT_NE(ok, nullptr) << error;
  std::optional<Match> m = ok->Best("open the camera");
  ASSERT_TRUE(m);
  // The slot holds the entity's key, "cam", and not the spoken synonym "camera", so clients can
  // rely on one value however the user phrased it. The optional "the" leaves no trace in the
  // result.
  EXPECT_EQ(m->slots, (std::vector<std::pair<std::string, std::string>>{{"app", "cam"}}));
}

}  // namespace
