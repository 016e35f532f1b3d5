// printers: to come
