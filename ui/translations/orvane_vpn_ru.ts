<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>ConnectionPage</name>
    <message>
        <source>Connected for %1</source>
        <translation>Время подключения: %1</translation>
    </message>
    <message>
        <source>Uploaded</source>
        <translation>Отправлено</translation>
    </message>
    <message>
        <source>Before you connect</source>
        <translation>Перед первым подключением</translation>
    </message>
    <message>
        <source>A system service protects all traffic. Servers may belong to third-party operators. A VPN does not guarantee anonymity. Disconnect restores normal internet access.</source>
        <translation>Приложению нужна системная служба для защиты всего трафика. Серверы могут принадлежать сторонним операторам. VPN не гарантирует анонимность. Кнопка «Отключить» возвращает обычный интернет.</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Понятно</translation>
    </message>
    <message>
        <source>YOUR CONNECTION</source>
        <translation>ВАШЕ СОЕДИНЕНИЕ</translation>
    </message>
    <message>
        <source>Finish installation</source>
        <translation>Завершить установку</translation>
    </message>
    <message>
        <source>Restore internet access</source>
        <translation>Восстановить интернет</translation>
    </message>
    <message>
        <source>Downloaded</source>
        <translation>Получено</translation>
    </message>
    <message>
        <source>Current rate</source>
        <translation>Сейчас</translation>
    </message>
</context>
<context>
    <name>ConnectionView</name>
    <message>
        <source>B</source>
        <translation>Б</translation>
    </message>
    <message>
        <source>KB</source>
        <translation>КБ</translation>
    </message>
    <message>
        <source>MB</source>
        <translation>МБ</translation>
    </message>
    <message>
        <source>GB</source>
        <translation>ГБ</translation>
    </message>
    <message>
        <source>Mbps</source>
        <translation>Мбит/с</translation>
    </message>
    <message>
        <source>%1 d %2:%3:%4</source>
        <translation>%1 д %2:%3:%4</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Verification unavailable</source>
        <translation>Проверка недоступна</translation>
    </message>
    <message>
        <source>Finding a server</source>
        <translation>Выбираем сервер</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Подключаемся</translation>
    </message>
    <message>
        <source>Verifying connection</source>
        <translation>Проверяем соединение</translation>
    </message>
    <message>
        <source>Reconnecting</source>
        <translation>Восстанавливаем связь</translation>
    </message>
    <message>
        <source>Offline</source>
        <translation>Нет сети</translation>
    </message>
    <message>
        <source>Connection paused</source>
        <translation>Подключение приостановлено</translation>
    </message>
    <message>
        <source>Disconnecting</source>
        <translation>Отключаемся</translation>
    </message>
    <message>
        <source>Service unavailable</source>
        <translation>Служба недоступна</translation>
    </message>
    <message>
        <source>Ready to connect</source>
        <translation>Готов к подключению</translation>
    </message>
    <message>
        <source>Protection state unknown</source>
        <translation>Состояние защиты неизвестно</translation>
    </message>
    <message>
        <source>Network protection active</source>
        <translation>Защита сети включена</translation>
    </message>
    <message>
        <source>Protected session has not started</source>
        <translation>Защищённая сессия не начата</translation>
    </message>
    <message>
        <source>Open application</source>
        <translation>Открыть приложение</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключить</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключить</translation>
    </message>
    <message>
        <source>Close UI (keep VPN running)</source>
        <translation>Закрыть окно (VPN продолжит работу)</translation>
    </message>
    <message>
        <source>Quit application</source>
        <translation>Закрыть приложение</translation>
    </message>
    <message>
        <source>Disconnect and use automatic selection</source>
        <translation>Отключить и вернуть автовыбор</translation>
    </message>
    <message>
        <source>Use automatic selection</source>
        <translation>Вернуть автовыбор</translation>
    </message>
    <message>
        <source>Auto — speed &amp; camouflage</source>
        <translation>Авто — скорость и маскировка</translation>
    </message>
    <message>
        <source>Compatibility</source>
        <translation>Совместимость</translation>
    </message>
    <message>
        <source>Automatic</source>
        <translation>Автоматически</translation>
    </message>
    <message>
        <source>Reachable through VPN</source>
        <translation>Доступен через VPN</translation>
    </message>
    <message>
        <source>Not verified</source>
        <translation>Не подтверждена</translation>
    </message>
    <message>
        <source>Mode</source>
        <translation>Режим</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Протокол</translation>
    </message>
    <message>
        <source>Camouflage</source>
        <translation>Маскировка</translation>
    </message>
    <message>
        <source>Verified exit IP</source>
        <translation>Подтверждённый IP</translation>
    </message>
    <message>
        <source>Google check</source>
        <translation>Проверка Google</translation>
    </message>
    <message>
        <source>Not measured</source>
        <translation>Не измерено</translation>
    </message>
</context>
<context>
    <name>Main</name>
    <message>
        <source>Connection</source>
        <translation>Подключение</translation>
    </message>
    <message>
        <source>Servers</source>
        <translation>Серверы</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Change theme</source>
        <translation>Сменить тему</translation>
    </message>
    <message>
        <source>When connected, traffic goes to the selected VPN server.</source>
        <translation>При подключении трафик идёт к выбранному VPN-серверу.</translation>
    </message>
    <message>
        <source>Restore internet access?</source>
        <translation>Восстановить интернет?</translation>
    </message>
    <message>
        <source>The VPN service will stop and Orvane blocking will be removed. Internet traffic will go directly, without VPN protection. Administrator authentication is required.</source>
        <translation>Служба VPN будет остановлена, а блокировка Orvane снята. Интернет пойдёт напрямую, без защиты VPN. Потребуется подтверждение администратора.</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Restore</source>
        <translation>Восстановить</translation>
    </message>
</context>
<context>
    <name>Messages</name>
    <message>
        <source>Administrator authentication is not available on this desktop, so an administrator has to finish setup from a terminal:</source>
        <translation>Подтверждение прав администратора на этом рабочем столе недоступно, поэтому администратору нужно завершить установку в терминале:</translation>
    </message>
    <message>
        <source>Administrator authentication is not available on this desktop, so an administrator has to restore internet access from a terminal:</source>
        <translation>Подтверждение прав администратора на этом рабочем столе недоступно, поэтому администратору нужно восстановить интернет в терминале:</translation>
    </message>
    <message>
        <source>Cannot reach the VPN service. On first launch, finish installation and authenticate as an administrator. If internet access stopped after connecting, choose Restore internet access.</source>
        <translation>Нет связи со службой VPN. После первой установки нажмите «Завершить установку» и подтвердите права администратора. Если интернет пропал после подключения, нажмите «Восстановить интернет».</translation>
    </message>
    <message>
        <source>Setup was cancelled. You can try again when ready.</source>
        <translation>Установка отменена. Можно повторить её, когда будете готовы.</translation>
    </message>
    <message>
        <source>Setup could not complete. Restore internet access first if protection is active. If the app belongs to another user, contact your administrator.</source>
        <translation>Не удалось завершить установку. При активной блокировке сначала восстановите интернет. Если приложение настроено для другого пользователя, обратитесь к администратору.</translation>
    </message>
    <message>
        <source>The app backend is not enabled yet. Orvane server setup is required.</source>
        <translation>Серверный API приложения ещё не включён. Требуется настройка на стороне Orvane.</translation>
    </message>
    <message>
        <source>Backend setup is incomplete. Connection requires signature and connectivity verification.</source>
        <translation>Серверная настройка не завершена. Без проверки подлинности и связи подключение недоступно.</translation>
    </message>
    <message>
        <source>Server checks have expired. Waiting for an updated catalog.</source>
        <translation>Проверки серверов устарели. Ожидаем обновления каталога.</translation>
    </message>
    <message>
        <source>Profile safety verification failed. Connection stopped.</source>
        <translation>Профиль не прошёл проверку безопасности. Подключение остановлено.</translation>
    </message>
    <message>
        <source>Too many requests. Wait before trying again.</source>
        <translation>Слишком много запросов. Подождите перед следующей попыткой.</translation>
    </message>
    <message>
        <source>Connections are not yet available on this OS.</source>
        <translation>Подключение на этой ОС пока недоступно.</translation>
    </message>
    <message>
        <source>Recent candidates are temporarily unavailable. Continuing server selection.</source>
        <translation>Проверенные кандидаты временно недоступны. Продолжаем подбор серверов.</translation>
    </message>
    <message>
        <source>No verified profiles match your selection.</source>
        <translation>Нет проверенных профилей с выбранными условиями.</translation>
    </message>
    <message>
        <source>The catalog is unavailable. Try again later.</source>
        <translation>Каталог сейчас недоступен. Попробуйте позже.</translation>
    </message>
    <message>
        <source>Network protection could not be enabled. Connection stopped.</source>
        <translation>Не удалось включить защиту сети. Подключение остановлено.</translation>
    </message>
    <message>
        <source>Offline. Waiting for your network.</source>
        <translation>Нет сети. Ожидаем восстановления подключения.</translation>
    </message>
    <message>
        <source>Verification unavailable. Protection stays active.</source>
        <translation>Проверка недоступна. Защита сохраняется.</translation>
    </message>
    <message>
        <source>Disconnection was not confirmed. Select Restore internet access.</source>
        <translation>Отключение не подтверждено. Нажмите «Восстановить интернет».</translation>
    </message>
    <message>
        <source>Recovery was cancelled.</source>
        <translation>Восстановление отменено.</translation>
    </message>
    <message>
        <source>Network recovery failed. The system service needs inspection.</source>
        <translation>Не удалось восстановить сеть. Требуется проверка системной службы.</translation>
    </message>
    <message>
        <source>Servers did not pass internet and Google checks. Looking for another server.</source>
        <translation>Серверы не прошли проверку интернета и Google. Ищем другой сервер.</translation>
    </message>
    <message>
        <source>A VPN connection could not be stopped. Select Disconnect; if internet access does not come back, select Restore internet access.</source>
        <translation>Не удалось остановить VPN-соединение. Нажмите «Отключить», а если интернет не вернётся — «Восстановить интернет».</translation>
    </message>
    <message>
        <source>Internet access is restored. Finish installation starts the VPN service again.</source>
        <translation>Доступ в интернет восстановлен. «Завершить установку» снова запустит службу VPN.</translation>
    </message>
    <message>
        <source>Google is unreachable through this server. Checking connectivity and selecting another.</source>
        <translation>Google недоступен через этот сервер. Проверяем связь и подбираем другой.</translation>
    </message>
    <message>
        <source>The VPN service cannot read its settings: protection at startup stays on until a setting is changed.</source>
        <translation>Служба VPN не может прочитать свои настройки: защита при запуске остаётся включённой, пока настройка не будет изменена.</translation>
    </message>
    <message>
        <source>The VPN service could not save the setting.</source>
        <translation>Службе VPN не удалось сохранить настройку.</translation>
    </message>
    <message>
        <source>The action could not be completed. Please retry.</source>
        <translation>Не удалось выполнить действие. Попробуйте ещё раз.</translation>
    </message>
</context>
<context>
    <name>Notice</name>
    <message>
        <source>Dismiss</source>
        <translation>Скрыть</translation>
    </message>
</context>
<context>
    <name>ServersPage</name>
    <message>
        <source>Verified servers</source>
        <translation>Проверенные серверы</translation>
    </message>
    <message>
        <source>Country, server or protocol</source>
        <translation>Страна, сервер или протокол</translation>
    </message>
    <message>
        <source>No matching servers yet. Refresh the catalog later.</source>
        <translation>Подходящих серверов пока нет. Обновите каталог позже.</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Обновить</translation>
    </message>
</context>
<context>
    <name>ServerCard</name>
    <message>
        <source>In use</source>
        <translation>Используется</translation>
    </message>
    <message>
        <source>Favorite</source>
        <translation>Избранное</translation>
    </message>
    <message>
        <source>Select</source>
        <translation>Выбрать</translation>
    </message>
</context>
<context>
    <name>ServersView</name>
    <message>
        <source>Site measurement</source>
        <translation>Замер сайта</translation>
    </message>
</context>
<context>
    <name>SettingsView</name>
    <message>
        <source>Unavailable while the VPN service is not running</source>
        <translation>Недоступно, пока служба VPN не запущена</translation>
    </message>
    <message>
        <source>This version of the VPN service does not offer it</source>
        <translation>Эта версия службы VPN этого не умеет</translation>
    </message>
    <message>
        <source>Reading the setting of the VPN service…</source>
        <translation>Читаем настройку службы VPN…</translation>
    </message>
    <message>
        <source>Blocks traffic from the start of the computer until the VPN is connected, and connects with your last selection. Disconnecting ends a session; the setting stays on.</source>
        <translation>Блокирует трафик с момента включения компьютера до подключения VPN и подключается с вашим последним выбором. Отключение завершает сеанс, настройка остаётся включённой.</translation>
    </message>
    <message>
        <source>Devices on this network can reach this computer, and it can reach them.</source>
        <translation>Устройства этой сети могут обращаться к этому компьютеру, а он — к ним.</translation>
    </message>
</context>
<context>
    <name>SettingsPage</name>
    <message>
        <source>Notifications</source>
        <translation>Уведомления</translation>
    </message>
    <message>
        <source>When the connection is made, lost or paused while the window is in the background</source>
        <translation>Когда подключение установлено, потеряно или приостановлено, а окно в фоне</translation>
    </message>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Connection mode</source>
        <translation>Режим подключения</translation>
    </message>
    <message>
        <source>Country</source>
        <translation>Страна</translation>
    </message>
    <message>
        <source>Protocol</source>
        <translation>Протокол</translation>
    </message>
    <message>
        <source>Pinned server</source>
        <translation>Зафиксированный сервер</translation>
    </message>
    <message>
        <source>Use automatic selection</source>
        <translation>Вернуть автовыбор</translation>
    </message>
    <message>
        <source>Metered network</source>
        <translation>Лимитная сеть</translation>
    </message>
    <message>
        <source>Skip large throughput tests</source>
        <translation>Без больших проверок скорости</translation>
    </message>
    <message>
        <source>Kill switch &amp; DNS protection</source>
        <translation>Kill switch и защита DNS</translation>
    </message>
    <message>
        <source>Required during a protected session</source>
        <translation>Обязательны во время защищённой сессии</translation>
    </message>
    <message>
        <source>External IPv6 is blocked</source>
        <translation>Внешний IPv6 заблокирован</translation>
    </message>
    <message>
        <source>During the VPN session</source>
        <translation>Во время VPN-сессии</translation>
    </message>
    <message>
        <source>Local network</source>
        <translation>Локальная сеть</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>Выключено</translation>
    </message>
    <message>
        <source>Launch &amp; connect at startup</source>
        <translation>Автозапуск и автоподключение</translation>
    </message>
    <message>
        <source>External telemetry</source>
        <translation>Внешняя телеметрия</translation>
    </message>
    <message>
        <source>Version 0.1.8 · test build</source>
        <translation>Версия 0.1.8 · тестовая сборка</translation>
    </message>
</context>
<context>
    <name>VpnAppState</name>
    <message>
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Connection lost</source>
        <translation>Соединение потеряно</translation>
    </message>
    <message>
        <source>Reconnecting…</source>
        <translation>Восстанавливаем связь…</translation>
    </message>
</context>
</TS>
