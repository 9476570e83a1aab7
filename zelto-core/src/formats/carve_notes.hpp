#pragma once
// The examiner's notes on carved files whose own structure did not hold up
// to the length they declare. Each is a fixed text: the file, the format and
// what was found say the rest.

#include <string_view>

namespace zelto::carve_note {

// A walk over the file's parts that stopped before the declared end: the
// file is given up to where its parts still held.
inline constexpr std::string_view kPartsBroken =
    "estrutura interrompida antes do tamanho declarado: cortado onde a estrutura para";
// The parts walked do not add up to the declared length: the file is given
// at that length, unchecked.
inline constexpr std::string_view kPartsMismatch =
    "partes do arquivo não fecham com o tamanho declarado: tamanho presumido";
// A checksum over part of the file does not match.
inline constexpr std::string_view kChecksumMismatch =
    "soma de verificação não confere: conteúdo danificado ou sobrescrito";
// The header describes a picture that does not fit the declared length.
inline constexpr std::string_view kPictureMismatch =
    "linhas da imagem não fecham com o tamanho declarado: tamanho presumido";
// The table of contents the format keeps at its end is missing or damaged.
inline constexpr std::string_view kEndHeaderBad =
    "índice no fim do arquivo ausente ou danificado: pode estar truncado";
// The pages of a database do not match what its header says.
inline constexpr std::string_view kPagesBad =
    "páginas do banco não conferem com o cabeçalho: pode estar truncado ou sobrescrito";
// A section or segment table placing data beyond what the file holds.
inline constexpr std::string_view kSectionsBad =
    "tabela de seções inconsistente com o tamanho: pode estar truncado";
// The end found belongs to no structure of this file.
inline constexpr std::string_view kEndUnconfirmed =
    "fim encontrado não é confirmado pela tabela de referências: pode conter dados de outros arquivos";
// Fewer frames than the file's own header counts.
inline constexpr std::string_view kFramesMissing =
    "faltam quadros que o cabeçalho declara: pode estar truncado";

}  // namespace zelto::carve_note
