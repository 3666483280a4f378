// The built-in catalogue of open films, the one table of them: the stage page reads it here and
// the native catalogue is generated from these rows when the program is built, so both hold the
// same films, id for id, in the same order. One film a line: title, year, release mark, address
// (the address is part of the wire format: every device must hold it byte for byte). The tenth
// film and every one after it is an animation.
'use strict';

const _FILM_ROWS = [
  ["Tears of Steel", 2012, 66100, "https://video.blender.org/object-storage/web_videos/8533ea43-4271-4a57-9694-e9d0b35e1aa1-720.mp4"],
  ["His Girl Friday", 1940, 66100, "https://archive.org/download/his_girl_friday/his_girl_friday.mp4"],
  ["Meet John Doe", 1941, 66100, "https://archive.org/download/meet_john_doe/meet_john_doe.mp4"],
  ["The Stranger", 1946, 66100, "https://archive.org/download/TheStranger_0/The_Stranger.mp4"],
  ["The Little Shop of Horrors", 1960, 66100, "https://archive.org/download/Little_ShopOf_Horrors.avi/The_Little_Shop_of_Horrors.mp4"],
  ["Carnival of Souls", 1962, 66100, "https://archive.org/download/CarnivalofSouls/CarnivalOfSouls.mp4"],
  ["D.O.A.", 1950, 66100, "https://archive.org/download/doa_1949/doa_1949.mp4"],
  ["Detour", 1945, 66100, "https://archive.org/download/Detour/Detour.mp4"],
  ["Kansas City Confidential", 1952, 66100, "https://archive.org/download/Kansas_City_Confidential_1952/Kansas_City_Confidential_1952.mp4"],
  ["Pepper&Carrot: The Secret Ingredients", 2022, 66101, "https://archive.org/download/pepper-carrot-episode-3-the-secret-ingredients-english/79780d2c-419b-42a3-adb5-85ae2aea4d1e-1080.mp4"],
  ["Morevna: Episode 3", 2016, 66101, "https://archive.org/download/morevna-ep3/morevna-3.0.2-en.mp4"],
  ["Hero", 2018, 66101, "https://video.blender.org/object-storage/web_videos/6c79205c-bd3a-42b5-a8a2-ce7a2a166154-536.mp4"],
  ["The Daily Dweebs", 2017, 66101, "https://video.blender.org/object-storage/web_videos/7b2eff2a-35f2-4403-9d88-d0dd6e4b5ba1-720.mp4"],
  ["Caminandes 2: Gran Dillama", 2013, 66101, "https://video.blender.org/object-storage/web_videos/fb70d459-48d2-4db5-adba-813c84f9200a-720.mp4"],
  ["Big Buck Bunny", 2008, 66100, "https://video.blender.org/object-storage/web_videos/bf1f3fb5-b119-4f9f-9930-8e20e892b898-720.mp4"],
  ["Sintel", 2010, 66100, "https://video.blender.org/object-storage/web_videos/0eb052d0-fd51-43e6-aa33-ecdbf77a5d40-720.mp4"],
  ["Spring", 2019, 66100, "https://video.blender.org/object-storage/web_videos/3d95fb3d-c866-42c8-9db1-fe82f48ccb95-720.mp4"],
  ["Elephants Dream", 2006, 66100, "https://video.blender.org/object-storage/web_videos/cccc3e60-0291-4ecc-aa56-39b2e2c7d0d5-720.mp4"],
  ["Coffee Run", 2020, 66100, "https://video.blender.org/object-storage/web_videos/ff8fe61b-026f-4f07-b66b-2a790d6f6ab1-720.mp4"],
  ["Wing It!", 2023, 66100, "https://video.blender.org/object-storage/web_videos/1be4c93c-1fd2-498d-adc7-50126823033e-480.mp4"],
  ["Caminandes 3: Llamigos", 2016, 66100, "https://video.blender.org/object-storage/web_videos/23f3ef79-15dc-44c5-aa45-cf92e78a4509-720.mp4"],
  ["Glass Half", 2015, 66100, "https://video.blender.org/object-storage/web_videos/64222c8a-c4c7-4b3b-9850-7fb2078edcf6-720.mp4"],
  ["Gulliver's Travels", 1939, 66100, "https://archive.org/download/gullivers_travels1939/gullivers_travels1939.mp4"],
];

// A film travels as "u:" and its address percent-coded byte by byte: letters, digits and "-._~"
// kept, every other byte as "%" and two upper-case hexadecimal digits.
function _filmId(address) {
  const coded = encodeURIComponent(address).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  return 'u:' + coded;
}

const _FILMS = _FILM_ROWS.map((row) => _filmId(row[3]));
