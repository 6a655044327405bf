"""Tunnel-mode start-up of the real binary: settings errors, where the relay URL comes from,
and the 1C check before any dial."""

import os

import standins

HELP_ROWS = [
    "",
    "Обязательные переменные окружения:",
    "  MCP_ONEC_URL - URL базы 1С",
    "  MCP_ACTIVATION_URL - URL сервиса активации",
    "  (MCP_TUNNEL_URL опционален: явный escape-hatch для оператора)",
    "",
    "Для noauth режима (анонимный доступ):",
    "  MCP_USER_MODE=noauth - Для баз 1С без пользователей",
    "",
    "Для single режима (по умолчанию):",
    "  MCP_ONEC_USERNAME - Имя пользователя 1С",
    "  MCP_ONEC_PASSWORD - Пароль пользователя 1С",
    "",
    "Для multi режима:",
    "  MCP_USER_MODE=multi - Включить режим нескольких пользователей",
    "  MCP_ADMIN_PORT - Порт для Admin UI (по умолчанию: 8088)",
    "                   ВАЖНО: Каждый instance_id должен использовать уникальный порт!",
    "",
    "Опциональные:",
    "  MCP_INSTANCE_ID - Уникальный ID для поддержки нескольких баз (по умолчанию: 'default')",
    "  MCP_DISPLAY_NAME - Отображаемое имя подключения",
    "  MCP_ONEC_SERVICE_ROOT - Корневой URL HTTP-сервиса в 1С (по умолчанию: mcp)",
]

NO_POOL_ERROR = [
    "Не удалось получить tunnel_pool ни от Activation, ни из кеша, и MCP_TUNNEL_URL не задан. "
    "Невозможно установить туннель.",
    "  Проверьте доступность сервиса активации: {activation_url}",
    "  Перевыполните: tavix-mcp --activate (когда Activation станет доступен)",
    "  Либо задайте MCP_TUNNEL_URL=wss://... как явный escape-hatch.",
]

STACK_TRACE_SIGNS = ("terminate called", "Traceback", "what():", "Aborted", "Segmentation", "AddressSanitizer")


def assert_no_crash_output(connector):
    for sign in STACK_TRACE_SIGNS:
        assert sign not in connector.stderr, connector.stderr


def test_without_settings_prints_banner_error_and_help(base_env, start_connector):
    c = start_connector(base_env)
    assert c.wait() == 1
    out = c.out
    assert "                    1C  ←→  MCP" in out
    assert "                    v1.6.7" in out
    errors = [i for i, line in enumerate(out) if line.startswith("Ошибка конфигурации: ")]
    assert len(errors) == 1, c.stdout
    # The error's text (it may span lines) names the missing settings; the help list
    # follows it row by row and ends the output.
    assert out[-len(HELP_ROWS):] == HELP_ROWS
    error_text = "\n".join(out[errors[0]:-len(HELP_ROWS)])
    assert "MCP_ONEC_URL" in error_text and "MCP_ERP_TYPE" in error_text
    assert c.records() == [], "nothing is logged before the settings are read"
    assert_no_crash_output(c)
    assert c.stderr == ""


def test_settings_error_lists_the_failing_setting_only(base_env, start_connector, onec):
    env = dict(base_env, MCP_ONEC_URL=onec.base_url, MCP_ERP_TYPE="8dot3bukh", MCP_ONEC_USERNAME="Бухгалтер",
               MCP_ONEC_PASSWORD="")
    c = start_connector(env)
    assert c.wait() == 1
    first = next(i for i, line in enumerate(c.out) if line.startswith("Ошибка конфигурации: "))
    assert c.out[-len(HELP_ROWS):] == HELP_ROWS
    error_text = "\n".join(c.out[first:-len(HELP_ROWS)])
    assert "В режиме 'single' обязательны MCP_ONEC_USERNAME и MCP_ONEC_PASSWORD." in error_text
    assert "Бухгалтер" not in c.stdout, "the error never repeats a value that was read"
    assert onec.health_requests == 0
    assert_no_crash_output(c)


def test_no_relay_url_known_is_fatal(settings_env, write_record, start_connector, relay):
    write_record(activation_url="https://record.example/tunnel")
    env = dict(settings_env, MCP_ACTIVATION_URL="https://setting.example/tunnel")
    c = start_connector(env)
    assert c.wait() == 1
    first = c.wait_for(NO_POOL_ERROR[0])
    assert " - main - ERROR - " in c.out[first]
    expected = [NO_POOL_ERROR[0]] + [row.format(activation_url="https://setting.example/tunnel")
                                     for row in NO_POOL_ERROR[1:]]
    assert c.out[first].endswith(expected[0])
    assert c.out[first + 1:first + 4] == expected[1:]
    assert "1C MCP Клиент - Запущен (Туннельный режим)" not in c.stdout
    assert relay.attempts == []
    assert_no_crash_output(c)


def test_tunnel_url_only_in_dotenv_does_not_count(settings_env, write_record, start_connector, relay, dirs):
    write_record()
    with open(os.path.join(dirs.work, ".env"), "w", encoding="utf-8") as f:
        f.write("MCP_TUNNEL_URL=%s\n" % relay.url())
    c = start_connector(settings_env)
    assert c.wait() == 1
    c.wait_for(NO_POOL_ERROR[0])
    assert relay.attempts == []


def test_cached_pool_is_used_when_the_record_has_none(settings_env, write_record, start_connector, relay, dirs):
    write_record(tunnel_pool=[])
    cached = [
        {"url": relay.url("/ws/cached-1"), "kind": "primary", "weight": 1000000000},
        {"url": relay.url("/ws/cached-2"), "kind": "backup", "weight": 1},
        {"url": relay.url("/ws/cached-3"), "kind": "backup", "weight": 1},
    ]
    standins.write_pool_cache(dirs.config, cached)
    c = start_connector(settings_env)
    conn = relay.next_connection()
    assert conn.path == "/ws/cached-1"
    assert ("main", "WARNING",
            "Activation вернул пустой tunnel_pool; используем кешированный пул (3 туннелей) "
            "из tunnel_pool_cache_default.json") in c.records()
    assert "  Туннель: pool из Activation (3 URL, выбор при подключении)" in c.out
    c.wait_for("Pool: 3 туннелей, выбран " + relay.url("/ws/cached-1"))
    assert c.terminate() == 0


def test_tunnel_url_override_is_dialled(settings_env, write_record, start_connector, relay):
    write_record(tunnel_pool=[])
    override = relay.url("/ws/override")
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=override))
    conn = relay.next_connection()
    assert conn.path == "/ws/override"
    assert "  Туннель: %s (MCP_TUNNEL_URL override)" % override in c.out
    assert "Подключение к middleware: " + override in c.messages("INFO", "tunnel_client")
    assert c.terminate() == 0


def test_override_wins_over_the_record_pool(settings_env, write_record, start_connector, relay):
    write_record(tunnel_pool=[{"url": relay.url("/ws/pool"), "kind": "primary", "weight": 1}])
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url("/ws/override")))
    conn = relay.next_connection()
    assert conn.path == "/ws/override"
    # The summary shows the pool although the override is dialled.
    assert "  Туннель: pool из Activation (1 URL, выбор при подключении)" in c.out
    assert c.terminate() == 0


def test_summary_rows(settings_env, write_record, start_connector, relay, onec):
    write_record(instance_id="склад-1", connection_id="abc12", display_name="Склад №1", erp_type="8dot3upravlavto2")
    env = dict(settings_env, MCP_INSTANCE_ID="склад-1", MCP_TUNNEL_URL=relay.url())
    c = start_connector(env)
    relay.next_connection()
    rule = "=" * 60
    start = c.out.index("  1C MCP Клиент - Запущен (Туннельный режим)")
    assert c.out[start - 2:start + 2] == ["", rule, "  1C MCP Клиент - Запущен (Туннельный режим)", rule]
    assert c.out[start + 2:start + 17] == [
        "  Режим пользователей: noauth",
        "  Аутентификация: анонимный доступ (без учётных данных)",
        "  ID экземпляра: склад-1",
        "  URL 1С: " + onec.base_url,
        "  Туннель: %s (MCP_TUNNEL_URL override)" % relay.url(),
        "  Подключение: Склад №1",
        "  ID подключения: abc12...",
        "  Тип ERP: 8dot3upravlavto2",
        rule,
        "  Клиент подключается ИСХОДЯЩИМ соединением к middleware",
        "  (проброс портов не требуется)",
        "  WebSocket ping/pong автоматически поддерживает соединение",
        "  Нажмите Ctrl+C для остановки",
        rule,
        "",
    ]
    assert c.terminate() == 0


def test_1c_down_at_start_ends_without_dialling(settings_env, write_record, start_connector, relay):
    write_record()
    env = dict(settings_env, MCP_ONEC_URL="http://127.0.0.1:%d" % standins.free_port(), MCP_TUNNEL_URL=relay.url())
    c = start_connector(env)
    # A failed first 1C check ends the process with status 1 (not 0): nothing is served.
    assert c.wait() == 1
    errors = c.messages("ERROR", "tunnel_client")
    assert any(m.startswith("Ошибка подключения к 1C: ") for m in errors), c.stdout
    assert "Не удалось подключиться к 1C, выход" in errors
    order = [c.wait_for("Не удалось подключиться к 1C, выход"), c.wait_for("Туннель-клиент остановлен"),
             c.wait_for("Завершение работы выполнено")]
    assert order == sorted(order)
    assert relay.attempts == []
    assert not any("Подключение к middleware" in m for m in c.messages())
    assert_no_crash_output(c)


def test_1c_unhealthy_answer_counts_as_down(settings_env, write_record, start_connector, relay, onec):
    write_record()
    onec.health_body = {"status": "degraded"}
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url()))
    assert c.wait() == 1
    assert "Не удалось подключиться к 1C, выход" in c.messages("ERROR")
    assert onec.health_requests == 1
    assert relay.attempts == []


def test_multi_user_start_refuses_with_the_user_store_error(settings_env, write_record, start_connector, relay,
                                                            dirs):
    write_record()
    # A file where the instance's credential store's directory should be: it cannot be set up.
    os.makedirs(os.path.join(dirs.home, ".mcp-client", "default"))
    with open(os.path.join(dirs.home, ".mcp-client", "default", "credentials"), "w") as f:
        f.write("not a directory")
    c = start_connector(dict(settings_env, MCP_USER_MODE="multi", MCP_TUNNEL_URL=relay.url()))
    assert c.wait() == 1
    assert c.stderr.strip() != ""
    assert_no_crash_output(c)
    assert relay.attempts == []


def test_log_level_and_default_instance_display(settings_env, write_record, start_connector, relay, onec):
    write_record()
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url(), MCP_LOG_LEVEL="debug"))
    conn = relay.next_connection()
    conn.recv()
    assert "  ID экземпляра: по умолчанию" in c.out
    assert "ID экземпляра: default" in c.messages("INFO", "tunnel_client")
    conn.send_json({"type": "rpc", "request": {"id": 1, "method": "echo"}})
    conn.recv()
    c.wait_for("Получен запрос: method=echo")  # standard output is read on a thread of its own
    assert any(m.startswith("Получен запрос: method=echo") for m in c.messages("DEBUG", "tunnel_client"))
    assert c.terminate() == 0


def test_unknown_log_level_gives_info(settings_env, write_record, start_connector, relay):
    write_record()
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url(), MCP_LOG_LEVEL="verbose"))
    conn = relay.next_connection()
    conn.recv()
    conn.send_json({"type": "rpc", "request": {"id": 1, "method": "echo"}})
    conn.recv()
    assert c.terminate() == 0  # all output read: no DEBUG line can still be on its way
    assert c.records(level="DEBUG") == []
    assert c.messages("INFO", "tunnel_client")


def test_first_pool_entry_without_url(settings_env, write_record, start_connector, relay):
    write_record(tunnel_pool=[{"kind": "broken"}, {"url": relay.url("/ws/second"), "kind": "primary"}])
    c = start_connector(settings_env)
    conn = relay.next_connection()
    assert conn.path == "/ws/second"
    assert "  Туннель: pool из Activation (2 URL, выбор при подключении)" in c.out
    assert c.terminate() == 0


def test_plain_ws_url_warns_before_every_dial(settings_env, write_record, start_connector, relay):
    write_record()
    relay.refuse_next(502)
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url()))
    relay.next_connection()
    # The connection can be accepted before the second warning line has been read from the pipe.
    c.wait_for("URL туннеля не WSS - соединение будет незашифрованным!", count=2)
    warnings = c.messages("WARNING", "tunnel_client")
    assert warnings.count("URL туннеля не WSS - соединение будет незашифрованным!") == 2
    assert not any(m.startswith("Pool: ") for m in c.messages()), "no pool line without a pool"
    assert c.terminate() == 0


def test_instance_without_a_record_is_fatal(settings_env, start_connector, relay, dirs):
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url()))
    assert c.wait() == 1
    assert c.records(level="ERROR", name="main"), c.stdout
    assert "1C MCP Клиент - Запущен (Туннельный режим)" not in c.stdout
    assert relay.attempts == []
    assert_no_crash_output(c)


def test_instance_id_that_changes_a_path_is_refused_before_any_file(settings_env, start_connector, relay, dirs):
    c = start_connector(dict(settings_env, MCP_INSTANCE_ID="../escape", MCP_TUNNEL_URL=relay.url()))
    assert c.wait() == 1
    first = next(i for i, line in enumerate(c.out) if line.startswith("Ошибка конфигурации: "))
    assert "instance_id" in "\n".join(c.out[first:]).lower()
    assert not os.path.exists(dirs.config)
    assert not os.path.exists(os.path.join(dirs.home, "escape"))
    assert relay.attempts == []
