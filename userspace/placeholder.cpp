// The consumer library; see the headers beside this file.
