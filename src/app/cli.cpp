// Command-line parsing and the texts of --version and --help.
#include "app/cli.hpp"

#include "app/ingress_settings.hpp"
#include "app/operations_settings.hpp"
#include "app/settings.hpp"

#ifndef TR_VERSION
// A string literal is needed here because versionText appends it to a std::string. This default
// applies only when the build defines no TR_VERSION.
#define TR_VERSION "0.0.0"
#endif

namespace app {

// The list holds only the arguments after the program name, since an empty one means serve, the
// default command of CommandLine.
CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
    if (args.empty()) return {};
    // The count is checked before any content, so "--check --help" is a usage error and not a
    // request for help.
    if (args.size() > 1) return {Command::usageError, "telematics-receiver: se acepta un solo argumento (vea --help)"};
    const std::string_view a = args[0];
    if (a == "--version") return {Command::version, {}};
    if (a == "--help" || a == "-h") return {Command::help, {}};
    if (a == "--check") return {Command::check, {}};
    // The argument is copied into the text, so the result stays valid after the views in args are
    // gone.
    return {Command::usageError, "telematics-receiver: argumento desconocido: " + std::string(a) + " (vea --help)"};
}

std::string versionText() { return std::string("telematics-receiver ") + TR_VERSION; }

// Builds the text in three parts: fixed usage, one row per setting, then the signals. The rows
// take name and default from the Setting constants, so a changed default shows up here by itself,
// while a new setting needs its own row.
std::string helpText() {
    std::string out =
        "Uso: telematics-receiver [--check | --version | --help]\n"
        "\n"
        "Recibe registros de telemetría (JSON) por HTTP y UDP en un mismo puerto y guarda\n"
        "cada registro con \"ident\" como fila de la tabla flespi_<puerto> en MariaDB/MySQL.\n"
        "\n"
        "Opciones:\n"
        "  (ninguna)   arranca el servicio\n"
        "  --check     lee la configuración, conecta, crea/verifica la tabla, informa y sale\n"
        "              (estado 0 si todo está bien, 1 si algo falla); no abre puertos\n"
        "  --version   muestra la versión y sale\n"
        "  --help      muestra esta ayuda y sale\n"
        "\n"
        "Configuración (variables de entorno o archivo .env del directorio de trabajo;\n"
        "un valor vacío equivale a no darlo):\n";
    struct Line {
        // A reference is enough because the constants it binds to outlive the call.
        const Setting& setting;
        const char* meaning;
    };
    const Line lines[] = {
        {serverPortSetting, "puerto TCP (HTTP) y UDP"},
        {dbHostSetting, "servidor de base de datos"},
        {dbPortSetting, "puerto de la base de datos"},
        {dbUserSetting, "usuario de la base de datos"},
        {dbPasswordSetting, "contraseña (vacía: sin contraseña)"},
        {dbNameSetting, "base de datos (debe existir)"},
        {adminPortSetting, "puerto de administración (/metrics, /healthz, /readyz); vacío: desactivado"},
        {adminAddrSetting, "dirección del puerto de administración"},
        {shutdownTimeoutSetting, "segundos para terminar lo pendiente al apagar"},
        {deadLetterFileSetting, "archivo de rechazos (líneas JSON); vacío: desactivado"},
        {deadLetterMaxMbSetting, "tamaño máximo del archivo de rechazos en MB"},
        {tlsCertFileSetting, "certificado PEM (hoja y cadena); con TLS_KEY_FILE el puerto TCP solo habla HTTPS"},
        {tlsKeyFileSetting, "clave privada PEM del certificado"},
        {tlsClientCaFileSetting, "CA PEM de los certificados de cliente exigidos (TLS mutuo); vacío: no se exigen"},
        {authTokensSetting, "tokens aceptados, separados por comas (16+ caracteres); vacío: sin autenticación"},
        {allowedSourcesSetting, "direcciones y bloques CIDR permitidos, separados por comas; vacío: todos"},
        {udpEnabledSetting, "false/0/no/off: sin socket UDP"},
    };
    for (const auto& l : lines) {
        std::string name = l.setting.name;
        // Pads the name to 20 columns: TLS_CLIENT_CA_FILE has 18 characters and gets two blanks. A
        // name over 20 would be cut by the same call, so a longer one needs a wider column here.
        name.resize(20, ' ');
        std::string fallback = l.setting.fallback.empty() ? "(vacío)" : std::string(l.setting.fallback);
        out += "  " + name + fallback;
        // Columns, not bytes: UTF-8 continuation bytes take no column.
        std::size_t width = 0;
        // "(vacío)" is 8 bytes, but the second byte of "í" has the top bits 10 and is skipped, so
        // width is 7.
        for (unsigned char c : fallback) width += (c & 0xC0) != 0x80;
        // Pads the default to 12 columns, so a width of 7 gets 5 blanks. A default of 12 columns
        // or more still gets one, which keeps it apart from the meaning.
        out.resize(out.size() + (width < 12 ? 12 - width : 1), ' ');
        out += std::string(l.meaning) + "\n";
    }
    out +=
        "\n"
        "Señales: SIGTERM o SIGINT apagan de forma ordenada (deja de aceptar, termina las\n"
        "peticiones en curso y guarda los datagramas recibidos, como mucho SHUTDOWN_TIMEOUT\n"
        "segundos); una segunda señal termina en el acto (estado 1). Con TLS, SIGHUP vuelve a leer\n"
        "el certificado, la clave y las CA de cliente para las conexiones nuevas.\n";
    return out;
}

}  // namespace app
