"""An HTTP server on 127.0.0.1 whose every answer is a 200 whose JSON body
never ends. Writes its port to the file named by argv[1]."""
import socket
import sys
import threading

CHUNK = b'[' + b'{"message":"' + b'x' * 65000 + b'"},'


def serve(connection):
    try:
        connection.recv(65536)
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
        while True:
            connection.sendall(CHUNK)
    except OSError:
        pass
    finally:
        connection.close()


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(sys.argv[1], "w") as port_file:
    port_file.write(str(listener.getsockname()[1]))
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client,), daemon=True).start()
